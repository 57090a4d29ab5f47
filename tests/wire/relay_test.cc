// The reply relay must give exactly what decoding, setting the session id and
// encoding again would give, whatever slices the message arrived in.
#include "wire/relay.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "spark/connect/base.pb.h"
#include "support/message_filler.h"
#include "wire/codec.h"

namespace tarnwick::wire {
namespace {

using spark::connect::ExecutePlanResponse;

// Splits `bytes` into slices at the given offsets (in order, within range).
grpc::ByteBuffer Sliced(const std::string& bytes, std::vector<size_t> cuts) {
  std::vector<grpc::Slice> slices;
  size_t from = 0;
  cuts.push_back(bytes.size());
  for (size_t cut : cuts) {
    slices.emplace_back(bytes.data() + from, cut - from);
    from = cut;
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

TextFieldRelay NewRelay() {
  return TextFieldRelay(*ExecutePlanResponse::descriptor(),
                        ExecutePlanResponse::kSessionIdFieldNumber);
}

TEST(TextFieldRelayTest, EqualsDecodeSetEncodeForRandomRepliesAndSlicings) {
  const uint64_t seed = 20261216;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  TextFieldRelay relay = NewRelay();
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ExecutePlanResponse original;
    testing::FillAllFields(original, rng, 3);
    const std::string bytes = original.SerializeAsString();
    std::vector<size_t> cuts;
    for (int i = round % 4; i > 0 && !bytes.empty(); --i) {
      cuts.push_back(rng() % bytes.size());
    }
    std::sort(cuts.begin(), cuts.end());
    const std::string caller =
        round % 3 == 0 ? "" : "caller-" + std::to_string(round);

    absl::StatusOr<grpc::ByteBuffer> relayed =
        relay.Relay(Sliced(bytes, cuts), caller);
    ASSERT_TRUE(relayed.ok()) << relayed.status();
    ExecutePlanResponse got;
    ASSERT_TRUE(DecodeBytes(ToString(*relayed), got).ok());
    ExecutePlanResponse expected = original;
    expected.set_session_id(caller);
    EXPECT_TRUE(
        google::protobuf::util::MessageDifferencer::Equals(got, expected));
  }
}

TEST(TextFieldRelayTest, EveryRecordOfTheFieldIsReplacedOnce) {
  // Two session ids, around an unknown field and a response id.
  const std::string bytes = std::string("\x0a\x02up", 4) +
                            std::string("\xa8\x06\x07", 3) +  // field 101
                            std::string("\x0a\x03up2", 5) +
                            std::string("\x1a\x01r", 3);
  struct Case {
    std::string value;
    std::string expected;
  } cases[] = {
      {"me", std::string("\x0a\x02me\xa8\x06\x07\x1a\x01r", 10)},
      {"", std::string("\xa8\x06\x07\x1a\x01r", 6)},
  };
  TextFieldRelay relay = NewRelay();
  for (const Case& c : cases) {
    SCOPED_TRACE("value '" + c.value + "'");
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
      absl::StatusOr<grpc::ByteBuffer> relayed =
          relay.Relay(Sliced(bytes, {cut}), c.value);
      ASSERT_TRUE(relayed.ok()) << relayed.status();
      EXPECT_EQ(ToString(*relayed), c.expected) << "cut at " << cut;
    }
  }
}

TEST(TextFieldRelayTest, RefusesWhatDecodingRefusesWithTheSameText) {
  const std::string bad[] = {
      std::string("\x0a\x05up", 4),    // length past the end
      std::string("\x08\x01", 2),      // session id as a varint
      std::string("\x0a\x01\xff", 3),  // not UTF-8
      std::string("\x00", 1),          // field number 0
  };
  TextFieldRelay relay = NewRelay();
  for (const std::string& bytes : bad) {
    ExecutePlanResponse ignored;
    const absl::Status decoded = DecodeBytes(bytes, ignored);
    ASSERT_FALSE(decoded.ok());
    absl::StatusOr<grpc::ByteBuffer> relayed =
        relay.Relay(Sliced(bytes, {bytes.size() / 2}), "me");
    ASSERT_FALSE(relayed.ok());
    EXPECT_EQ(relayed.status(), decoded);
  }
}

}  // namespace
}  // namespace tarnwick::wire
