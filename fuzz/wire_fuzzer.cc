// Feeds arbitrary bytes to the strict check and the parser as every request
// and reply type. Nothing may crash, leak or hang, and whatever is accepted
// must re-encode to bytes that decode to an equal message.
//
// The same bytes are also relayed as a streamed reply (ExecutePlanResponse)
// with a session id put in, whole, cut in two and in pieces of a few bytes:
// the relay must refuse what decoding refuses, with the same status, and
// otherwise give bytes that decode to what decoding, setting the session id
// and re-encoding gives, in no more slices than the message arrived in plus
// two (one of them the new record).
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/message_types.h"
#include "spark/connect/base.pb.h"
#include "support/deterministic.h"
#include "wire/codec.h"
#include "wire/relay.h"

namespace {

using google::protobuf::Message;
using spark::connect::ExecutePlanResponse;

// NaN payloads survive a round trip bit for bit; equal bits are equal here.
bool Equal(const Message& a, const Message& b) {
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  return differencer.Compare(a, b);
}

void CheckDecodeRoundTrip(const Message& prototype, std::string_view body) {
  std::unique_ptr<Message> first(prototype.New());
  const absl::Status checked =
      tarnwick::wire::CheckBytes(*prototype.GetDescriptor(), body);
  const absl::Status decoded = tarnwick::wire::DecodeBytes(body, *first);
  // The check alone and the full decode must agree.
  if (checked.ok() != decoded.ok()) std::abort();
  if (!decoded.ok()) return;

  const std::string encoded =
      tarnwick::wire::ToString(tarnwick::wire::Encode(*first));
  std::unique_ptr<Message> second(prototype.New());
  if (!tarnwick::wire::DecodeBytes(encoded, *second).ok()) std::abort();
  if (!Equal(*first, *second)) std::abort();
}

// `bytes` in one slice, or in two when `cut` falls inside.
grpc::ByteBuffer Buffer(std::string_view bytes, size_t cut) {
  if (cut == 0 || cut >= bytes.size()) {
    grpc::Slice whole(bytes.data(), bytes.size());
    return grpc::ByteBuffer(&whole, 1);
  }
  std::array<grpc::Slice, 2> slices = {
      grpc::Slice(bytes.data(), cut),
      grpc::Slice(bytes.data() + cut, bytes.size() - cut)};
  return grpc::ByteBuffer(slices.data(), slices.size());
}

// `bytes` in slices of `piece` bytes that refer to them in place: gRPC would
// join small copied slices into one.
grpc::ByteBuffer InPieces(std::string_view bytes, size_t piece) {
  std::vector<grpc::Slice> slices;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    slices.emplace_back(bytes.data() + at, std::min(piece, bytes.size() - at),
                        grpc::Slice::STATIC_SLICE);
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

size_t SliceCount(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) std::abort();
  return slices.size();
}

void CheckRelay(std::string_view body, std::string_view session_id, size_t cut,
                size_t piece) {
  ExecutePlanResponse expected;
  const absl::Status decoded = tarnwick::wire::DecodeBytes(body, expected);
  expected.set_session_id(std::string(session_id));
  tarnwick::wire::TextFieldRelay relay(
      *ExecutePlanResponse::descriptor(),
      ExecutePlanResponse::kSessionIdFieldNumber);
  std::string first_bytes;
  // Whole, in two and in pieces, one message after the other on one relay.
  const grpc::ByteBuffer buffers[] = {Buffer(body, 0), Buffer(body, cut),
                                      InPieces(body, piece)};
  for (const grpc::ByteBuffer& buffer : buffers) {
    const absl::StatusOr<grpc::ByteBuffer> relayed =
        relay.Relay(buffer, session_id);
    if (relayed.ok() != decoded.ok()) std::abort();
    if (!relayed.ok()) {
      if (relayed.status() != decoded) std::abort();
      continue;
    }
    // A slice per received slice, one of them passed on in two parts, and
    // the new record: never a slice per record.
    if (SliceCount(*relayed) >
        SliceCount(buffer) + 1 + (session_id.empty() ? 0 : 1)) {
      std::abort();
    }
    const std::string bytes = tarnwick::wire::ToString(*relayed);
    if (&buffer == &buffers[0]) {
      first_bytes = bytes;
    } else if (bytes != first_bytes) {
      std::abort();  // how the message arrived must not change what goes on
    }
    ExecutePlanResponse got;
    if (!tarnwick::wire::DecodeBytes(bytes, got).ok()) std::abort();
    if (!Equal(got, expected)) std::abort();
    if (tarnwick::test_support::DeterministicBytes(got) !=
        tarnwick::test_support::DeterministicBytes(expected)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& prototypes = tarnwick::fuzz::MessagePrototypes();
  const std::string_view body(reinterpret_cast<const char*>(data + 1),
                              size - 1);
  CheckDecodeRoundTrip(*prototypes[data[0] % prototypes.size()], body);

  // The first byte's high bits choose the session id: none (the field is
  // removed), a short one, or one whose length takes two varint bytes.
  static const std::string kLong(200, 's');
  const std::string_view session_ids[] = {"", "proxy-session", kLong};
  const std::string_view session_id = session_ids[(data[0] >> 5) % 3];
  const size_t cut = body.empty() ? 0 : (size_t{data[0]} * 7919) % body.size();
  const size_t piece = 1 + data[0] % 13;
  CheckRelay(body, session_id, cut, piece);
  return 0;
}
