// The codec's entry points around the check: gRPC buffers of one or many
// slices, clearing, the typed Decode, the per-type rules (prebuilt for the
// service, built on first use otherwise, concurrent use of both), and
// libprotobuf's logging.
#include "wire/codec.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "spark/connect/base.pb.h"
#include "support/message_filler.h"
#include "wire/test_schema.h"
#include "wire/wire_bytes.h"

namespace tarnwick::wire {
namespace {

using google::protobuf::util::MessageDifferencer;
namespace sc = ::spark::connect;

grpc::ByteBuffer Buffer(const std::vector<std::string>& pieces) {
  std::vector<grpc::Slice> slices;
  for (const std::string& piece : pieces) slices.emplace_back(piece);
  return grpc::ByteBuffer(slices.data(), slices.size());
}

sc::ExecutePlanRequest Sample() {
  sc::ExecutePlanRequest request;
  request.set_session_id("s");
  request.set_client_type("");
  request.add_tags("t1");
  request.mutable_plan()->mutable_command();
  return request;
}

TEST(CodecTest, EncodeWritesOneSliceOfTheSerializedBytes) {
  const sc::ExecutePlanRequest request = Sample();
  const grpc::ByteBuffer buffer = Encode(request);
  grpc::Slice slice;
  ASSERT_TRUE(buffer.TrySingleSlice(&slice).ok());
  EXPECT_EQ(ToString(buffer), request.SerializeAsString());
  EXPECT_EQ(ToString(Encode(sc::ExecutePlanRequest())), "");
}

TEST(CodecTest, DecodesBuffersOfOneOrManySlices) {
  const sc::ExecutePlanRequest request = Sample();
  const std::string bytes = request.SerializeAsString();
  // Every split point, including splits inside a key, a length and a text.
  for (size_t split = 0; split <= bytes.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    absl::StatusOr<sc::ExecutePlanRequest> decoded =
        Decode<sc::ExecutePlanRequest>(
            Buffer({bytes.substr(0, split), bytes.substr(split)}));
    ASSERT_TRUE(decoded.ok());
    EXPECT_TRUE(MessageDifferencer::Equals(*decoded, request));
  }
  absl::StatusOr<sc::ExecutePlanRequest> three = Decode<sc::ExecutePlanRequest>(
      Buffer({bytes.substr(0, 2), bytes.substr(2, 3), bytes.substr(5)}));
  ASSERT_TRUE(three.ok());
  EXPECT_TRUE(MessageDifferencer::Equals(*three, request));
  // A refusal across slices names the same fault as in one piece.
  absl::StatusOr<sc::ExecutePlanRequest> bad = Decode<sc::ExecutePlanRequest>(
      Buffer({wire_test::Raw({0x0A, 0x02, 0xC3}), "("}));
  EXPECT_EQ(std::string(bad.status().message()),
            "failed to decode Protobuf message: ExecutePlanRequest.session_id: "
            "invalid string "
            "value: data is not UTF-8 encoded");
}

TEST(CodecTest, TypedDecodeGivesTheErrorOrTheValue) {
  absl::StatusOr<sc::ReleaseExecuteResponse> bad =
      Decode<sc::ReleaseExecuteResponse>(
          Buffer({wire_test::VarintField(1, 1)}));
  EXPECT_EQ(bad.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(std::string(bad.status().message()),
            "failed to decode Protobuf message: "
            "ReleaseExecuteResponse.session_id: invalid wire "
            "type: Varint (expected LengthDelimited)");
  // An empty body, and a buffer that holds nothing at all, are the default
  // value.
  for (const grpc::ByteBuffer& empty : {grpc::ByteBuffer(), Buffer({""})}) {
    absl::StatusOr<sc::ReleaseExecuteResponse> value =
        Decode<sc::ReleaseExecuteResponse>(empty);
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(value->ByteSizeLong(), 0u);
  }
}

TEST(CodecTest, DecodeReplacesWhatTheMessageHeld) {
  sc::ExecutePlanRequest request = Sample();
  ASSERT_TRUE(DecodeBytes(wire_test::Len(7, "only"), request).ok());
  EXPECT_EQ(request.ShortDebugString(), R"(tags: "only")");
}

// Keys and lengths padded with zero groups up to five bytes are read by the
// parser; longer forms are refused by the check (the parser would refuse them).
TEST(CodecTest, PaddedKeysAndLengthsUpToFiveBytes) {
  sc::ExecutePlanRequest request;
  ASSERT_TRUE(DecodeBytes(wire_test::Raw({0x8A, 0x80, 0x80, 0x80, 0x00, 0x81,
                                          0x80, 0x80, 0x80, 0x00, 'a'}),
                          request)
                  .ok());
  EXPECT_EQ(request.session_id(), "a");
  EXPECT_FALSE(DecodeBytes(wire_test::Raw(
                               {0x8A, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01, 'a'}),
                           request)
                   .ok());
}

TEST(CodecTest, LargeBytesFieldPassesWhole) {
  sc::ExecutePlanResponse response;
  std::string data(16 << 20, '\0');
  for (size_t i = 0; i < data.size(); i += 4096) {
    data[i] = static_cast<char>(0xFF - i % 7);
  }
  response.mutable_arrow_batch()->set_data(data);
  response.mutable_arrow_batch()->set_row_count(1);
  absl::StatusOr<sc::ExecutePlanResponse> decoded =
      Decode<sc::ExecutePlanResponse>(Encode(response));
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(decoded->arrow_batch().data() == data);
}

// The first check builds the service's rules; many calls may make that first
// check at once.
TEST(CodecTest, ConcurrentFirstUse) {
  const google::protobuf::Descriptor* types[] = {
      sc::AnalyzePlanRequest::descriptor(),
      sc::AnalyzePlanResponse::descriptor(),
      sc::ConfigResponse::descriptor(),
      sc::InterruptResponse::descriptor(),
      sc::AddArtifactsResponse::descriptor(),
      sc::ReleaseSessionRequest::descriptor(),
      sc::FetchErrorDetailsRequest::descriptor(),
      sc::ArtifactStatusesRequest::descriptor()};
  std::vector<std::string> bodies;
  for (const auto* type : types) {
    std::unique_ptr<google::protobuf::Message> message(
        google::protobuf::MessageFactory::generated_factory()
            ->GetPrototype(type)
            ->New());
    std::mt19937_64 rng(7);
    test_support::FillAllFields(*message, rng, 3);
    bodies.push_back(message->SerializeAsString());
  }
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (size_t i = 0; i < std::size(types); ++i) {
          const size_t k = (i + t) % std::size(types);
          failures[t] += !CheckBytes(*types[k], bodies[k]).ok();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

// The rules of every type a call of the service may check are read without a
// lock; a type missed here would still be checked, on the locked path.
TEST(CodecTest, EveryTypeTheServiceReachesIsPrebuilt) {
  PrepareRules();
  const google::protobuf::ServiceDescriptor* service =
      sc::ExecutePlanRequest::descriptor()->file()->FindServiceByName(
          "SparkConnectService");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->method_count(), 10);
  std::vector<const google::protobuf::Descriptor*> pending;
  for (int i = 0; i < service->method_count(); ++i) {
    pending.push_back(service->method(i)->input_type());
    pending.push_back(service->method(i)->output_type());
  }
  std::set<const google::protobuf::Descriptor*> seen;
  while (!pending.empty()) {
    const google::protobuf::Descriptor* type = pending.back();
    pending.pop_back();
    if (!seen.insert(type).second) continue;
    EXPECT_TRUE(HasPrebuiltRules(*type)) << type->full_name();
    for (int i = 0; i < type->field_count(); ++i) {
      if (type->field(i)->message_type() != nullptr) {
        pending.push_back(type->field(i)->message_type());
      }
    }
  }
  // Map entries, choice members and Any among them.
  EXPECT_GT(seen.size(), 100u);
  EXPECT_TRUE(seen.contains(google::protobuf::Any::descriptor()));
  // A type outside the service is not, and is still checked.
  EXPECT_FALSE(HasPrebuiltRules(wire_test::NodeType()));
  EXPECT_TRUE(CheckBytes(wire_test::NodeType(), wire_test::Len(1, "n")).ok());
}

// Prebuilt rules read without a lock beside a run-time type's rules built on
// first use under the lock, from many threads at once (run under the thread
// sanitizer).
TEST(CodecTest, ConcurrentChecksOfServiceAndRunTimeTypes) {
  // Types whose filled values hold no map: protobuf's map code locks inside
  // the uninstrumented library and unlocks in inlined code, which the thread
  // sanitizer reports.
  std::vector<const google::protobuf::Descriptor*> types = {
      &wire_test::NodeType(), sc::AnalyzePlanResponse::descriptor(),
      wire_test::Schema().leaf, sc::FetchErrorDetailsRequest::descriptor(),
      sc::ReleaseSessionRequest::descriptor()};
  std::vector<std::string> bodies;
  for (const auto* type : types) {
    const google::protobuf::Message* prototype =
        type->file()->pool() ==
                google::protobuf::DescriptorPool::generated_pool()
            ? google::protobuf::MessageFactory::generated_factory()
                  ->GetPrototype(type)
            : wire_test::Schema().factory.GetPrototype(type);
    std::unique_ptr<google::protobuf::Message> message(prototype->New());
    std::mt19937_64 rng(11);
    test_support::FillAllFields(*message, rng, 3);
    bodies.push_back(message->SerializeAsString());
  }
  // An error text composed from the run-time rules, as one thread saw it
  // alone.
  const std::string bad =
      wire_test::Len(2, wire_test::Len(1, wire_test::Raw({0xFF})));
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (size_t i = 0; i < types.size(); ++i) {
          const size_t k = (i + t) % types.size();
          failures[t] += !CheckBytes(*types[k], bodies[k]).ok();
        }
        const absl::Status refused = CheckBytes(wire_test::NodeType(), bad);
        failures[t] += refused.message() !=
                       "failed to decode Protobuf message: Node.name: "
                       "Node.child: invalid string value: data is not UTF-8 "
                       "encoded";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

TEST(CodecTest, LibprotobufWritesNothingOnceSilenced) {
  std::thread other([] { SilenceProtobufLogging(); });
  SilenceProtobufLogging();
  other.join();

  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(fileno(capture), STDERR_FILENO);
  // Parsed by libprotobuf directly, bypassing the check: it refuses the text
  // and would log.
  sc::ExecutePlanRequest request;
  const bool parsed =
      request.ParseFromString(wire_test::Len(1, wire_test::Raw({0xFF})));
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_FALSE(parsed);
  struct stat written;
  ASSERT_EQ(fstat(fileno(capture), &written), 0);
  EXPECT_EQ(written.st_size, 0);
  std::fclose(capture);
}

}  // namespace
}  // namespace tarnwick::wire
