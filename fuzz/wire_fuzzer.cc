// Feeds arbitrary bytes to the strict check and the parser as every request
// and reply type. Nothing may crash, leak or hang, and whatever is accepted
// must re-encode to bytes that decode to an equal message.
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "fuzz/message_types.h"
#include "wire/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& prototypes = tarnwick::fuzz::MessagePrototypes();
  const google::protobuf::Message& prototype =
      *prototypes[data[0] % prototypes.size()];
  const std::string_view body(reinterpret_cast<const char*>(data + 1),
                              size - 1);

  std::unique_ptr<google::protobuf::Message> first(prototype.New());
  const absl::Status checked =
      tarnwick::wire::CheckBytes(*prototype.GetDescriptor(), body);
  const absl::Status decoded = tarnwick::wire::DecodeBytes(body, *first);
  // The check alone and the full decode must agree.
  if (checked.ok() != decoded.ok()) std::abort();
  if (!decoded.ok()) return 0;

  const std::string encoded =
      tarnwick::wire::ToString(tarnwick::wire::Encode(*first));
  std::unique_ptr<google::protobuf::Message> second(prototype.New());
  if (!tarnwick::wire::DecodeBytes(encoded, *second).ok()) std::abort();

  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  if (!differencer.Compare(*first, *second)) std::abort();
  return 0;
}
