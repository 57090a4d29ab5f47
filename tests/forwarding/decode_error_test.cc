// Decode errors of deep messages, in either direction, as a client with
// gRPC's default limits receives them: such a client refuses more than 8 KiB
// of response metadata, where the status text travels.

#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/constants.h"
#include "support/forwarding_fixture.h"
#include "support/in_process_proxy.h"
#include "support/raw_call.h"
#include "support/scripted_upstream.h"
#include "wire/codec.h"
#include "wire/error_text.h"
#include "wire/wire_bytes.h"

namespace tarnwick::test_support {
namespace {

namespace sc = spark::connect;
using ::testing::IsEmpty;

class DecodeErrorTest : public ForwardingTest {};

// A call on a channel with every setting at gRPC's default.
RawOutcome DefaultClientCall(const InProcessProxy& proxy,
                             const std::string& method,
                             const std::string& message) {
  auto channel =
      grpc::CreateChannel(proxy.address(), grpc::InsecureChannelCredentials());
  return RunRawCall(*channel, kServicePrefix + method, {message});
}

std::string Repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(DecodeErrorTest, DeepRequestDecodeErrorsReachADefaultClient) {
  using wire_test::Len;
  using wire_test::Raw;
  StartWithFake();
  struct Case {
    const char* name;
    int filters;            // Filter.input levels below the plan's root
    std::string innermost;  // what the innermost relation holds
    std::string description;
  };
  const std::string wire_type =
      "invalid wire type: Varint (expected LengthDelimited)";
  const Case kCases[] = {
      {"short: the whole text", 20, Raw({0x20, 0x01}), wire_type},
      {"about 250 levels", 125, Raw({0x20, 0x01}), wire_type},
      {"past the nesting budget", (wire::kNestingBudget - 2) / 2, Len(4, ""),
       "recursion limit reached"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // ExecutePlanRequest.plan > Plan.root > (Relation.filter > Filter.input)
    // repeated > the innermost relation.
    std::string relation = c.innermost;
    for (int i = 0; i < c.filters; ++i) relation = Len(4, Len(1, relation));
    const std::string request = Len(3, Len(1, relation));
    const std::string full =
        "Relation.rel_type: " +
        Repeated("Filter.input: Relation.rel_type: ", c.filters) +
        "Plan.op_type: ExecutePlanRequest.plan: " + c.description;

    const RawOutcome outcome =
        DefaultClientCall(*proxy_, "ExecutePlan", request);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::INTERNAL)
        << outcome.status.error_message().substr(0, 200);
    EXPECT_EQ(outcome.status.error_message(),
              std::string(wire::kDecodeErrorPrefix) + wire_test::Shown(full));
    EXPECT_LE(outcome.status.error_message().size(), 7u * 1024);
  }
  EXPECT_THAT(fake_->calls(), IsEmpty());
}

TEST_F(DecodeErrorTest, DeepReplyDecodeErrorReachesADefaultClient) {
  using wire_test::Len;
  using wire_test::Raw;
  StartWithScripted();
  // AnalyzePlanResponse.schema > Schema.schema > (DataType.array >
  // Array.element_type) repeated > a DataType whose array is a varint.
  constexpr int kArrays = 300;
  std::string type = Raw({0xa0, 0x01, 0x01});  // field 20 as a varint
  for (int i = 0; i < kArrays; ++i) type = Len(20, Len(1, type));
  UpstreamScript script;
  script.replies = {Len(2, Len(1, type))};
  scripted_->Expect(script);

  sc::AnalyzePlanRequest request;
  request.set_session_id("caller-session");
  const RawOutcome outcome =
      DefaultClientCall(*proxy_, "AnalyzePlan", request.SerializeAsString());
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::INTERNAL)
      << outcome.status.error_message().substr(0, 200);
  EXPECT_EQ(outcome.status.error_message(),
            std::string(wire::kDecodeErrorPrefix) +
                wire_test::Shown(
                    "DataType.kind: " +
                    Repeated("Array.element_type: DataType.kind: ", kArrays) +
                    "Schema.schema: AnalyzePlanResponse.result: invalid wire "
                    "type: Varint (expected LengthDelimited)"));
}

}  // namespace
}  // namespace tarnwick::test_support
