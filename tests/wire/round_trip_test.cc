// Every service message type, with every field set to random values, survives
// the check, the decode and the re-encode unchanged in value.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "spark/connect/base.pb.h"
#include "support/message_filler.h"
#include "wire/codec.h"

namespace tarnwick::wire {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Fixed, so that each run seeds its generators alike and the seed in a failure trace can be used
// again.
constexpr uint64_t kSeed = 0x7a3c9e11;
constexpr int kRoundsPerType = 30;
constexpr int kDepth = 4;

// Walks depth first and lists a message before those nested in it. Map entry types are left out:
// protobuf synthesizes them for map fields, so they are reached through the map field of the
// message that owns them.
void CollectTypes(const Descriptor& type, std::vector<const Descriptor*>& out) {
  if (type.options().map_entry()) return;
  out.push_back(&type);
  for (int i = 0; i < type.nested_type_count(); ++i) {
    CollectTypes(*type.nested_type(i), out);
  }
}

std::vector<const Descriptor*> ServiceMessageTypes() {
  const auto& file = *spark::connect::ExecutePlanRequest::descriptor()->file();
  std::vector<const Descriptor*> types;
  for (int i = 0; i < file.message_type_count(); ++i) {
    CollectTypes(*file.message_type(i), types);
  }
  return types;
}

// The prototype stays with the factory; only the message that New() returns belongs to the caller.
// The generated factory knows just the compiled-in types, so a descriptor from another pool would
// not do here.
std::unique_ptr<Message> New(const Descriptor& type) {
  return std::unique_ptr<Message>(
      google::protobuf::MessageFactory::generated_factory()
          ->GetPrototype(&type)
          ->New());
}

TEST(RoundTripTest, EveryServiceMessageWithEveryFieldSet) {
  SilenceProtobufLogging();  // the differencer logs each Any whose random type
                             // it cannot find
  const std::vector<const Descriptor*> types = ServiceMessageTypes();
  // Without a lower bound, an empty or shortened list would let the loop pass having tested little
  // or nothing.
  ASSERT_GT(types.size(), 70u);
  for (size_t t = 0; t < types.size(); ++t) {
    const Descriptor& type = *types[t];
    for (int round = 0; round < kRoundsPerType; ++round) {
      // Gives each pair of type and round its own seed: round stays below 30, so type 2 in round 3
      // gets kSeed + 63 and no other pair does.
      const uint64_t seed = kSeed + t * kRoundsPerType + round;
      SCOPED_TRACE(type.full_name() + ", seed " + std::to_string(seed));
      std::mt19937_64 rng(seed);
      std::unique_ptr<Message> original = New(type);
      test_support::FillAllFields(*original, rng, kDepth);
      const std::string bytes = original->SerializeAsString();
      ASSERT_TRUE(CheckBytes(type, bytes).ok());

      std::unique_ptr<Message> decoded = New(type);
      ASSERT_TRUE(Decode(Encode(*original), *decoded).ok());
      EXPECT_TRUE(MessageDifferencer::Equals(*original, *decoded));

      // Map order may differ between encodings, the size and the value never.
      const std::string again = ToString(Encode(*decoded));
      EXPECT_EQ(again.size(), bytes.size());
      std::unique_ptr<Message> redecoded = New(type);
      ASSERT_TRUE(DecodeBytes(again, *redecoded).ok());
      EXPECT_TRUE(MessageDifferencer::Equals(*original, *redecoded));
    }
  }
}

}  // namespace
}  // namespace tarnwick::wire
