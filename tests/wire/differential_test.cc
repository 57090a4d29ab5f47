// The check against libprotobuf's parser on damaged and random input: whatever
// the check accepts, the parser must accept too, and the parsed value must
// re-encode and decode to itself. The check may refuse more (that is its
// purpose); it may never refuse less.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "spark/connect/base.pb.h"
#include "support/deterministic.h"
#include "support/message_filler.h"
#include "wire/codec.h"
#include "wire/test_schema.h"
#include "wire/wire_bytes.h"

namespace tarnwick::wire {
namespace {

using google::protobuf::Message;
using namespace ::tarnwick::wire_test;  // NOLINT: the wire-byte helpers and the
                                        // test schema

constexpr uint64_t kSeed = 0x5eed0f7a;
constexpr int kRounds = 20000;

std::vector<const Message*> Prototypes() {
  namespace sc = ::spark::connect;
  return {&sc::ExecutePlanRequest::default_instance(),
          &sc::ExecutePlanResponse::default_instance(),
          &sc::AnalyzePlanRequest::default_instance(),
          &sc::AnalyzePlanResponse::default_instance(),
          &sc::ConfigRequest::default_instance(),
          &sc::AddArtifactsRequest::default_instance(),
          &sc::ReleaseExecuteRequest::default_instance(),
          &sc::FetchErrorDetailsResponse::default_instance(),
          &sc::ArtifactStatusesResponse::default_instance(),
          Schema().factory.GetPrototype(&NodeType())};
}

// libprotobuf's own verdict, with its nesting limit above ours as in the codec.
bool LibprotobufParses(std::string_view bytes, Message& message) {
  google::protobuf::io::CodedInputStream input(
      reinterpret_cast<const uint8_t*>(bytes.data()),
      static_cast<int>(bytes.size()));
  input.SetRecursionLimit(2 * kNestingBudget);
  return message.ParsePartialFromCodedStream(&input) &&
         input.ConsumedEntireMessage();
}

// Checks `bytes` as `prototype`'s type; when accepted, asserts the parser
// agrees and the value survives another round. Returns whether the check
// accepted.
bool ExpectAgreement(const Message& prototype, const std::string& bytes,
                     uint64_t seed) {
  if (!CheckBytes(*prototype.GetDescriptor(), bytes).ok()) return false;
  // Spelled out only on failure: accepted inputs are many.
  auto where = [&] {
    return "seed " + std::to_string(seed) + ", " + prototype.GetTypeName() +
           " [" + Hex(bytes) + "]";
  };
  std::unique_ptr<Message> parsed(prototype.New());
  EXPECT_TRUE(LibprotobufParses(bytes, *parsed))
      << "the check accepted what the parser refuses: " << where();
  std::unique_ptr<Message> again(prototype.New());
  const std::string first = test_support::DeterministicBytes(*parsed);
  const absl::Status status = DecodeBytes(first, *again);
  EXPECT_TRUE(status.ok()) << std::string(status.message()) << ": " << where();
  // Compared as bytes, where a NaN equals itself.
  EXPECT_TRUE(test_support::DeterministicBytes(*again) == first) << where();
  return true;
}

void Mutate(std::string& bytes, std::mt19937_64& rng) {
  // upto(n): 0 to n inclusive.
  auto upto = [&](size_t n) {
    return std::uniform_int_distribution<size_t>(0, n)(rng);
  };
  static constexpr unsigned char kInteresting[] = {0x00, 0x01, 0x7F, 0x80,
                                                   0xFF, 0xC3, 0xED};
  const size_t at = upto(bytes.size() == 0 ? 0 : bytes.size() - 1);
  switch (upto(6)) {
    case 0:  // flip one bit
      if (!bytes.empty()) {
        bytes[at] = static_cast<char>(bytes[at] ^ (1 << upto(7)));
      }
      break;
    case 1:  // change a key's wire type, or a length, by a little
      if (!bytes.empty()) {
        bytes[at] = static_cast<char>(bytes[at] + 1 + upto(6));
      }
      break;
    case 2:
      if (!bytes.empty()) bytes[at] = static_cast<char>(kInteresting[upto(6)]);
      break;
    case 3:
      bytes.insert(at, 1, static_cast<char>(rng()));
      break;
    case 4:
      if (!bytes.empty()) bytes.erase(at, 1 + upto(3));
      break;
    case 5:
      bytes.resize(at);
      break;
    default: {  // copy a piece elsewhere: duplicated fields, nested copies
      const size_t from = upto(bytes.size());
      const std::string piece = bytes.substr(from, upto(12));
      bytes.insert(upto(bytes.size()), piece);
    }
  }
}

TEST(DifferentialTest, DamagedMessages) {
  SilenceProtobufLogging();  // the parser logs each text that is not UTF-8
  const std::vector<const Message*> prototypes = Prototypes();
  int accepted = 0;
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t seed = kSeed + round;
    std::mt19937_64 rng(seed);
    const Message& prototype = *prototypes[rng() % prototypes.size()];
    std::unique_ptr<Message> message(prototype.New());
    // The test schema's node holds many nodes: one level of them is plenty.
    const bool dynamic = prototype.GetDescriptor() == &NodeType();
    test_support::FillAllFields(*message, rng, dynamic ? 1 : 2);
    std::string bytes = message->SerializeAsString();
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
      Mutate(bytes, rng);
    }
    accepted += ExpectAgreement(prototype, bytes, seed);
    if (HasFailure()) return;
  }
  // Most damage is refused; enough gets through for the comparison to mean
  // something.
  EXPECT_GT(accepted, kRounds / 20);
}

// A varint with `extra` needless zero groups: legal protobuf, but not every
// reader takes it.
std::string Padded(uint64_t value, int extra) {
  std::string out = Varint(value);
  out.back() = static_cast<char>(out.back() | 0x80);
  out.append(static_cast<size_t>(extra - 1), static_cast<char>(0x80));
  out.push_back(0);
  return out;
}

// Random field records for the test schema: known and unknown numbers with any
// wire type and payload, groups, nested records, texts that are and are not
// UTF-8, over-long varints.
std::string Soup(std::mt19937_64& rng, int depth) {
  auto pick = [&](int n) {
    return static_cast<int>(rng() % static_cast<uint64_t>(n));
  };
  static constexpr int kNumbers[] = {1,  2,  3,  4,  5,   6,  7,  8,  9,
                                     10, 11, 12, 13, 14,  15, 16, 17, 18,
                                     19, 21, 22, 23, 999, 40, 41};
  std::string out;
  for (int fields = pick(6); fields > 0; --fields) {
    const int number = pick(50) == 0 ? 0 : kNumbers[pick(std::size(kNumbers))];
    const int wire_type = pick(12) == 0 ? 6 + pick(2) : pick(6);
    const uint64_t key =
        static_cast<uint64_t>(number) << 3 | static_cast<uint64_t>(wire_type);
    out += pick(20) == 0 ? Padded(key, 1 + pick(9)) : Varint(key);
    switch (wire_type) {
      case kVarintType:
        out += pick(8) == 0 ? Raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 1 + pick(2)})
                            : Varint(rng() >> pick(64));
        break;
      case kSixtyFourBitType:
        out += std::string(8, static_cast<char>(rng()));
        break;
      case kThirtyTwoBitType:
        out += std::string(4, static_cast<char>(rng()));
        break;
      case kLengthDelimitedType: {
        std::string body;
        switch (pick(4)) {
          case 0:
            body = depth > 0 ? Soup(rng, depth - 1) : "";
            break;
          case 1:
            body = "text\xC3\xA9";
            break;
          case 2:
            body = Raw({0xC3, 0x28});
            break;
          default:
            for (int i = pick(6); i > 0; --i) body += Varint(rng() >> pick(64));
        }
        const uint64_t length = body.size() + (pick(20) == 0 ? pick(3) : 0);
        out += (pick(20) == 0 ? Padded(length, 1 + pick(9)) : Varint(length)) +
               body;
        break;
      }
      case kStartGroupType:
        out += depth > 0 ? Soup(rng, depth - 1) : "";
        out += Key(static_cast<uint64_t>(pick(10) == 0 ? number + 1 : number),
                   kEndGroupType);
        break;
      default:
        break;
    }
  }
  return out;
}

TEST(DifferentialTest, RandomRecords) {
  SilenceProtobufLogging();
  const Message& prototype = *Schema().factory.GetPrototype(&NodeType());
  int accepted = 0;
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t seed = kSeed + kRounds + round;
    std::mt19937_64 rng(seed);
    accepted += ExpectAgreement(prototype, Soup(rng, 3), seed);
    if (HasFailure()) return;
  }
  EXPECT_GT(accepted, kRounds / 20);
}

}  // namespace
}  // namespace tarnwick::wire
