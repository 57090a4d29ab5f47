// What a single-reply call hands back: upstream's headers with its trailers
// merged in, the first reply only, and the statuses for replies that are
// missing or do not decode.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/call_metadata.h"
#include "support/constants.h"
#include "support/fake_upstream.h"
#include "support/forwarding_fixture.h"
#include "support/scripted_upstream.h"

namespace tarnwick::test_support {
namespace {

namespace sc = spark::connect;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Key;
using ::testing::Not;
using ::testing::Pair;

// Tests that can answer with one typed reply start the handler-driven upstream. Those that need
// raw reply bytes, or none or two replies, start the scripted one.
class UnaryTest : public ForwardingTest {};

TEST_F(UnaryTest, ReplyMetadataIsUpstreamHeadersWithTrailersMerged) {
  StartWithFake();
  FakeUpstreamHandlers handlers;
  handlers.config = [](grpc::CallbackServerContext& context,
                       const sc::ConfigRequest&, sc::ConfigResponse&) {
    context.AddInitialMetadata("x-head", "head value");
    // gRPC allows arbitrary bytes only under names ending in "-bin". The explicit length of 2
    // keeps the leading NUL, which would otherwise end the string at once.
    context.AddInitialMetadata("x-head-bin", std::string("\0\xff", 2));
    // The same name goes into head and trailers with different values, so the merge has to choose
    // between them.
    context.AddInitialMetadata("x-both", "from the head");
    context.AddTrailingMetadata("x-trail", "trail value");
    context.AddTrailingMetadata("x-both", "from the trailers");
    return grpc::Status::OK;
  };
  fake_->SetHandlers(std::move(handlers));

  auto stub = proxy_->NewStub();
  grpc::ClientContext context;
  context.set_deadline(CallDeadline());
  sc::ConfigRequest request;
  request.set_session_id("caller-session");
  sc::ConfigResponse reply;
  // Fatal on failure, because a failed call carries its metadata differently and the checks below
  // would mislead.
  ASSERT_TRUE(stub->Config(&context, request, &reply).ok());

  const Metadata initial = ToMetadata(context.GetServerInitialMetadata());
  EXPECT_THAT(ValuesOf(initial, "x-head"), ElementsAre("head value"));
  EXPECT_THAT(ValuesOf(initial, "x-head-bin"),
              ElementsAre(std::string("\0\xff", 2)));
  // The head reaches the caller before the reply, so a trailer can show up here only if the proxy
  // has upstream's trailers before it sends its own head.
  EXPECT_THAT(ValuesOf(initial, "x-trail"), ElementsAre("trail value"));
  // A trailer replaces the header of its name.
  EXPECT_THAT(ValuesOf(initial, "x-both"), ElementsAre("from the trailers"));
  const Metadata trailing = ToMetadata(context.GetServerTrailingMetadata());
  // Merged entries are moved, not copied: the caller must not see a trailer a second time at the
  // end of the call.
  EXPECT_THAT(trailing, Not(Contains(Key("x-trail"))));
  EXPECT_THAT(trailing, Not(Contains(Key("x-head"))));
}

// The reverse of the successful case: when the call fails, the caller finds upstream's head
// entries among the trailers, next to upstream's own.
TEST_F(UnaryTest, ErrorAfterResponseHeadCarriesTheHeadEntries) {
  StartWithScripted();
  UpstreamScript script;
  script.head_first = true;
  script.initial = {{"x-head", "head value"}};
  script.status = grpc::Status(grpc::StatusCode::ABORTED, "gave up");
  script.trailing = {{"x-trail", "trail value"}};
  scripted_->Expect(script);

  auto stub = proxy_->NewStub();
  grpc::ClientContext context;
  context.set_deadline(CallDeadline());
  sc::ConfigResponse reply;
  const grpc::Status status =
      stub->Config(&context, sc::ConfigRequest(), &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(status.error_message(), "gave up");
  const Metadata trailing = ToMetadata(context.GetServerTrailingMetadata());
  EXPECT_THAT(trailing, Contains(Pair("x-head", "head value")));
  EXPECT_THAT(trailing, Contains(Pair("x-trail", "trail value")));
}

TEST_F(UnaryTest, UpstreamRepliesOtherThanOneMessage) {
  sc::ConfigResponse first;
  first.add_warnings("first");
  sc::ConfigResponse second;
  second.add_warnings("second");
  sc::AddArtifactsResponse upload_reply;
  upload_reply.add_artifacts()->set_name("first");

  struct Case {
    const char* name;
    bool upload;  // AddArtifacts rather than Config
    // Serialized bytes rather than messages, so that a case can hold no reply, two replies, or
    // bytes that are no valid reply.
    std::vector<std::string> replies;
    grpc::StatusCode code;
    std::string message;
  };
  // The undecodable replies are a tag byte and a value. 0x08 is field 1 with wire type 0 (1 * 8 +
  // 0) and 0x10 is field 2 with wire type 0. Each names session_id in its reply type, a string
  // that needs wire type 2, hence the varint error.
  const Case kCases[] = {
      {"no reply message",
       false,
       {},
       grpc::StatusCode::INTERNAL,
       "Missing response message."},
      {"no reply message to an upload",
       true,
       {},
       grpc::StatusCode::INTERNAL,
       "Missing response message."},
      {"two reply messages",
       false,
       {first.SerializeAsString(), second.SerializeAsString()},
       grpc::StatusCode::OK,
       ""},
      {"two reply messages to an upload",
       true,
       {upload_reply.SerializeAsString(), second.SerializeAsString()},
       grpc::StatusCode::OK,
       ""},
      {"undecodable reply",
       false,
       {std::string("\x08\x01", 2)},
       grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: ConfigResponse.session_id: invalid "
       "wire type: Varint (expected LengthDelimited)"},
      {"undecodable reply to an upload",
       true,
       {std::string("\x10\x01", 2)},
       grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: AddArtifactsResponse.session_id: "
       "invalid wire type: Varint (expected LengthDelimited)"},
  };
  StartWithScripted();
  auto stub = proxy_->NewStub();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UpstreamScript script;
    script.replies = c.replies;
    // Scripted anew before each call, while the proxy and stub serve all the cases. The context is
    // new each time because a ClientContext cannot be reused for a second call.
    scripted_->Expect(script);
    grpc::ClientContext context;
    context.set_deadline(CallDeadline());
    grpc::Status status;
    std::string marker;  // tells the first reply from the second
    if (c.upload) {
      sc::AddArtifactsResponse reply;
      // The reply is handed over when the call opens and filled in by the time Finish returns, so
      // it must outlive the writer's use of it.
      auto writer = stub->AddArtifacts(&context, &reply);
      // Closes the request stream without sending a chunk; these cases look only at what comes
      // back.
      writer->WritesDone();
      status = writer->Finish();
      // A failed call may leave the reply empty, and reading element 0 would then be out of range;
      // the marker stays empty instead.
      if (reply.artifacts_size() > 0) marker = reply.artifacts(0).name();
    } else {
      sc::ConfigResponse reply;
      status = stub->Config(&context, sc::ConfigRequest(), &reply);
      if (reply.warnings_size() > 0) marker = reply.warnings(0);
    }
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_EQ(marker, "first");
    }
  }
}

}  // namespace
}  // namespace tarnwick::test_support
