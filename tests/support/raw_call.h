// A call at the level of bytes through gRPC's generic stub: for messages the
// typed stubs cannot send, such as undecodable or oversized ones.
#ifndef TARNWICK_TESTS_SUPPORT_RAW_CALL_H_
#define TARNWICK_TESTS_SUPPORT_RAW_CALL_H_

#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::test_support {

// The bytes of `buffer`, flattened.
std::string Bytes(const grpc::ByteBuffer& buffer);
// A buffer holding a copy of `bytes`.
grpc::ByteBuffer Buffer(std::string_view bytes);

// The outcome of a byte-level call.
struct RawOutcome {
  grpc::Status status;
  std::vector<std::string> replies;
  bool finished = false;  // false: no status within the wait limit
};

// Makes one call on `path` through the generic stub on `channel`: writes
// `messages` one at a time, half-closes, reads every reply and waits for
// the status, cancelling the call after the wait limit. Blocks the calling
// thread; any thread may call it.
RawOutcome RunRawCall(grpc::Channel& channel, const std::string& path,
                      const std::vector<std::string>& messages);

}  // namespace tarnwick::test_support

#endif  // TARNWICK_TESTS_SUPPORT_RAW_CALL_H_
