// ExecutePlan and ReattachExecute: replies relayed one by one with the
// caller's session id, the ending status after them, upstream's response
// head kept from the caller, a caller's cancel passed upstream, and a slow
// reader holding upstream back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/call_metadata.h"
#include "support/captured_log.h"
#include "support/constants.h"
#include "support/fake_upstream.h"
#include "support/forwarding_fixture.h"
#include "support/in_process_proxy.h"
#include "support/scripted_upstream.h"

namespace tarnwick::test_support {
namespace {

namespace sc = spark::connect;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::Key;
using ::testing::Not;
using ::testing::Pair;

using Reader = grpc::ClientReader<sc::ExecutePlanResponse>;

// Opens the stream of `method` ("ExecutePlan" or "ReattachExecute").
std::unique_ptr<Reader> OpenStream(Stub& stub, grpc::ClientContext& context,
                                   const std::string& method,
                                   const std::string& session_id) {
  if (method == "ExecutePlan") {
    sc::ExecutePlanRequest request;
    request.set_session_id(session_id);
    request.set_operation_id("op-1");
    return stub.ExecutePlan(&context, request);
  }
  sc::ReattachExecuteRequest request;
  request.set_session_id(session_id);
  request.set_operation_id("op-1");
  return stub.ReattachExecute(&context, request);
}

sc::ExecutePlanResponse UpstreamReply(int index, size_t payload = 0) {
  sc::ExecutePlanResponse reply;
  reply.set_session_id("upstream-session");
  reply.set_server_side_session_id("upstream-server-side");
  reply.set_operation_id("op-1");
  reply.set_response_id("response-" + std::to_string(index));
  if (payload > 0) {
    reply.mutable_arrow_batch()->set_row_count(index);
    reply.mutable_arrow_batch()->set_data(std::string(payload, 'x'));
  }
  return reply;
}

class StreamingTest
    : public ForwardingTestBase<::testing::TestWithParam<std::string>> {
 protected:
  // Scripts the fake's answer to the method under test.
  void Answer(FakeUpstreamHandlers::ServerStream<sc::ExecutePlanRequest,
                                                 sc::ExecutePlanResponse>
                  handler) {
    FakeUpstreamHandlers handlers;
    if (GetParam() == "ExecutePlan") {
      handlers.execute_plan = handler;
    } else {
      handlers.reattach_execute =
          [handler](grpc::CallbackServerContext& context,
                    const sc::ReattachExecuteRequest&,
                    std::vector<sc::ExecutePlanResponse>& replies) {
            return handler(context, sc::ExecutePlanRequest(), replies);
          };
    }
    fake_->SetHandlers(std::move(handlers));
  }
};

TEST_P(StreamingTest, RelaysRepliesThenTheEndingStatus) {
  struct Case {
    const char* name;
    std::string caller_session;
    int replies;
    grpc::Status status;
  };
  const std::string details("\x01\x00\xfe details", 11);
  const Case kCases[] = {
      {"replies then OK", "caller-session", 3, grpc::Status::OK},
      {"no replies then OK", "caller-session", 0, grpc::Status::OK},
      {"caller without a session id", "", 2, grpc::Status::OK},
      {"replies then an error", "caller-session", 3,
       grpc::Status(grpc::StatusCode::ABORTED, "stream broke", details)},
      {"an error at once", "caller-session", 0,
       grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not yours", details)},
  };
  StartWithFake();
  auto stub = proxy_->NewStub();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer([&c](grpc::CallbackServerContext& context,
                const sc::ExecutePlanRequest&,
                std::vector<sc::ExecutePlanResponse>& replies) {
      context.AddInitialMetadata("x-upstream-head", "head value");
      context.AddTrailingMetadata("x-upstream-trail", "trail value");
      for (int i = 0; i < c.replies; ++i) replies.push_back(UpstreamReply(i));
      return c.status;
    });

    grpc::ClientContext context;
    context.set_deadline(CallDeadline());
    const size_t mark = CapturedLog::Get().Mark();
    auto reader = OpenStream(*stub, context, GetParam(), c.caller_session);
    std::vector<std::string> response_ids;
    sc::ExecutePlanResponse reply;
    while (reader->Read(&reply)) {
      response_ids.push_back(reply.response_id());
      // Only the session id is ours to change.
      EXPECT_EQ(reply.session_id(), c.caller_session);
      EXPECT_EQ(reply.server_side_session_id(), "upstream-server-side");
      EXPECT_EQ(reply.operation_id(), "op-1");
    }
    const grpc::Status status = reader->Finish();

    std::vector<std::string> expected_ids;
    for (int i = 0; i < c.replies; ++i) {
      expected_ids.push_back("response-" + std::to_string(i));
    }
    EXPECT_THAT(response_ids, ElementsAreArray(expected_ids));
    EXPECT_EQ(status.error_code(), c.status.error_code());
    EXPECT_EQ(status.error_message(), c.status.error_message());
    EXPECT_EQ(status.error_details(), c.status.error_details());
    const Metadata initial = ToMetadata(context.GetServerInitialMetadata());
    const Metadata trailing = ToMetadata(context.GetServerTrailingMetadata());
    EXPECT_THAT(initial, Not(Contains(Key("x-upstream-head"))));
    if (c.status.ok()) {
      EXPECT_THAT(trailing, Not(Contains(Key("x-upstream-trail"))));
    } else {
      EXPECT_THAT(trailing, Contains(Pair("x-upstream-trail", "trail value")));
    }
    EXPECT_THAT(
        CapturedLog::Get().MessagesSince(mark),
        ElementsAreArray({GetParam() + ": client_session=" + c.caller_session +
                          ", proxy_session=" + proxy_->session_id()}));
  }
}

TEST_P(StreamingTest, CallerCancelMidStreamReachesUpstream) {
  StartWithScripted();
  UpstreamScript script;
  script.replies = {UpstreamReply(0).SerializeAsString(),
                    UpstreamReply(1).SerializeAsString()};
  script.hang = true;
  auto probe = scripted_->Expect(script);

  auto stub = proxy_->NewStub();
  grpc::ClientContext context;
  context.set_deadline(CallDeadline());
  auto reader = OpenStream(*stub, context, GetParam(), "caller-session");
  sc::ExecutePlanResponse reply;
  ASSERT_TRUE(reader->Read(&reply));
  ASSERT_TRUE(reader->Read(&reply));
  EXPECT_EQ(reply.response_id(), "response-1");
  EXPECT_FALSE(probe->cancelled.HasHappened());

  context.TryCancel();
  EXPECT_TRUE(probe->cancelled.WaitFor(kWaitLimit))
      << "upstream never saw the cancel";
  EXPECT_TRUE(probe->done.WaitFor(kWaitLimit));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_P(StreamingTest, UndecodableReplyEndsStreamAfterRelayedOnes) {
  StartWithScripted();
  UpstreamScript script;
  script.replies = {UpstreamReply(0).SerializeAsString(),
                    std::string("\x08\x01", 2)};  // session_id as a varint
  scripted_->Expect(script);

  auto stub = proxy_->NewStub();
  grpc::ClientContext context;
  context.set_deadline(CallDeadline());
  auto reader = OpenStream(*stub, context, GetParam(), "caller-session");
  sc::ExecutePlanResponse reply;
  ASSERT_TRUE(reader->Read(&reply));
  EXPECT_EQ(reply.response_id(), "response-0");
  EXPECT_FALSE(reader->Read(&reply));
  const grpc::Status status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(
      status.error_message(),
      "failed to decode Protobuf message: ExecutePlanResponse.session_id: "
      "invalid wire type: Varint (expected LengthDelimited)");
}

TEST_P(StreamingTest, SlowReaderHoldsUpstreamBack) {
  // Far more than the HTTP/2 windows and socket buffers on both hops hold,
  // so that a proxy reading upstream eagerly lets it run to the end.
  constexpr int kReplies = 1000;
  constexpr size_t kPayload = 64 * 1024;
  StartWithScripted();
  UpstreamScript script;
  script.generated = kReplies;
  script.generate = [](int i) {
    return UpstreamReply(i, kPayload).SerializeAsString();
  };
  auto probe = scripted_->Expect(script);

  auto stub = proxy_->NewStub();
  grpc::ClientContext context;
  context.set_deadline(CallDeadline());
  auto reader = OpenStream(*stub, context, GetParam(), "caller-session");
  sc::ExecutePlanResponse reply;
  ASSERT_TRUE(reader->Read(&reply));
  // The reader now stops. Upstream must come to a halt well before the end;
  // the wait is only how long it is given to run ahead.
  EXPECT_FALSE(probe->WaitForProduced(kReplies, std::chrono::seconds(1)));
  // About 150 replies (10 MB) fill the transport buffers on this stack.
  EXPECT_LT(probe->produced(), kReplies / 2);

  int read = 1;
  while (reader->Read(&reply)) {
    EXPECT_EQ(reply.response_id(), "response-" + std::to_string(read));
    ++read;
  }
  const grpc::Status status = reader->Finish();
  EXPECT_TRUE(status.ok()) << status.error_code() << " "
                           << status.error_message();
  EXPECT_EQ(read, kReplies);
  EXPECT_EQ(probe->produced(), kReplies);
}

// Upstream's status often arrives while the last local write is still in
// flight, and a reply read ahead may still wait for it: the relay must
// neither read from the finished upstream call nor lose a reply or the
// status. Many short streams make that window likely; sanitizer builds show
// a wrong order at once.
TEST_P(StreamingTest, ManyShortStreamsEndCleanly) {
  constexpr int kReplies = 3;
  StartWithFake();
  Answer([](grpc::CallbackServerContext&, const sc::ExecutePlanRequest&,
            std::vector<sc::ExecutePlanResponse>& replies) {
    for (int i = 0; i < kReplies; ++i) replies.push_back(UpstreamReply(i));
    return grpc::Status::OK;
  });
  auto stub = proxy_->NewStub();
  for (int i = 0; i < 300; ++i) {
    grpc::ClientContext context;
    context.set_deadline(CallDeadline());
    auto reader = OpenStream(*stub, context, GetParam(), "caller-session");
    sc::ExecutePlanResponse reply;
    int read = 0;
    while (reader->Read(&reply)) {
      ASSERT_EQ(reply.response_id(), "response-" + std::to_string(read))
          << "stream " << i;
      ++read;
    }
    ASSERT_TRUE(reader->Finish().ok()) << "stream " << i;
    ASSERT_EQ(read, kReplies) << "stream " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(BothStreams, StreamingTest,
                         ::testing::Values("ExecutePlan", "ReattachExecute"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace tarnwick::test_support
