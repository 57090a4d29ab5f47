/*
 * Serializes through a coded stream over a string, because map ordering is a switch on that
 * stream; the inner scope destroys both streams, flushing `bytes`, before the return.
 */
#include "support/deterministic.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

namespace tarnwick::test_support {

std::string DeterministicBytes(const google::protobuf::MessageLite& message) {
  std::string bytes;
  {
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream output(&stream);
    output.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&output);
    output.Trim();
  }
  return bytes;
}

}  // namespace tarnwick::test_support
