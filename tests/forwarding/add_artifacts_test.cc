// AddArtifacts: the whole upload collected, then sent upstream in one call
// with the messages untouched but for our session id, and only our own
// metadata; a failing message ends the upload before anything goes upstream;
// the memory bound.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/calls/local_call.h"
#include "support/call_metadata.h"
#include "support/captured_log.h"
#include "support/constants.h"
#include "support/fake_upstream.h"
#include "support/forwarding_fixture.h"
#include "support/http2_client.h"
#include "support/in_process_proxy.h"
#include "support/raw_call.h"

namespace tarnwick::test_support {
namespace {

namespace sc = spark::connect;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::IsSubsetOf;

// Message i of an upload: the three payload kinds in turn, mostly small with
// every fiftieth over 40 KB (received in several slices), and session ids that
// vary (some empty).
sc::AddArtifactsRequest UploadMessage(int i) {
  sc::AddArtifactsRequest message;
  if (i % 4 != 3) message.set_session_id("caller-" + std::to_string(i % 3));
  message.set_client_type("upload-test");
  const size_t size = i % 50 == 0 ? 40000 + i : (i * 7919) % 1024;
  const std::string data(size, static_cast<char>('a' + i % 26));
  switch (i % 3) {
    case 0: {
      auto* artifact = message.mutable_batch()->add_artifacts();
      artifact->set_name("jars/a" + std::to_string(i) + ".jar");
      artifact->mutable_data()->set_data(data);
      artifact->mutable_data()->set_crc(i);
      message.mutable_batch()->add_artifacts()->set_name("empty");
      break;
    }
    case 1: {
      auto* begin = message.mutable_begin_chunked_artifact();
      begin->set_name("files/f" + std::to_string(i));
      begin->set_total_bytes(static_cast<int64_t>(data.size()) * 3);
      begin->set_num_chunks(3);
      begin->mutable_initial_chunk()->set_data(data);
      break;
    }
    default:
      message.mutable_artifact_chunk()->set_data(data);
      message.mutable_artifact_chunk()->set_crc(-i);
      break;
  }
  return message;
}

class AddArtifactsTest : public ForwardingTest {
 protected:
  void SetUp() override {
    StartWithFake();
    if (HasFatalFailure()) return;
    stub_ = proxy_->NewStub();
  }

  // Uploads `messages` through the typed stub; returns the status.
  grpc::Status Upload(const std::vector<sc::AddArtifactsRequest>& messages,
                      grpc::ClientContext& context,
                      sc::AddArtifactsResponse& reply) {
    auto writer = stub_->AddArtifacts(&context, &reply);
    for (const auto& message : messages) {
      if (!writer->Write(message)) break;
    }
    writer->WritesDone();
    return writer->Finish();
  }

  std::unique_ptr<Stub> stub_;
};

TEST_F(AddArtifactsTest, ManyMessagesArriveInOrderUnchanged) {
  FakeUpstreamHandlers handlers;
  handlers.add_artifacts = [](grpc::CallbackServerContext& context,
                              const std::vector<sc::AddArtifactsRequest>&,
                              sc::AddArtifactsResponse& reply) {
    context.AddInitialMetadata("x-head", "head value");
    context.AddTrailingMetadata("x-trail", "trail value");
    reply.set_session_id("upstream-session");
    reply.set_server_side_session_id("upstream-server-side");
    reply.add_artifacts()->set_name("summary");
    return grpc::Status::OK;
  };
  fake_->SetHandlers(std::move(handlers));

  std::vector<sc::AddArtifactsRequest> messages;
  std::vector<std::string> forwarded;
  for (int i = 0; i < 300; ++i) {
    messages.push_back(UploadMessage(i));
    sc::AddArtifactsRequest ours = messages.back();
    ours.set_session_id(proxy_->session_id());
    forwarded.push_back(ours.SerializeAsString());
  }
  grpc::ClientContext context;
  context.set_deadline(CallDeadline());
  sc::AddArtifactsResponse reply;
  const size_t mark = CapturedLog::Get().Mark();
  const grpc::Status status = Upload(messages, context, reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_THAT(CapturedLog::Get().MessagesSince(mark),
              ElementsAre("AddArtifacts: streaming"));

  const auto calls = fake_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "AddArtifacts");
  // Same messages, same order, same bytes but for our session id in each.
  EXPECT_THAT(calls[0].requests, ElementsAreArray(forwarded));

  // The reply as upstream sent it, with the first message's session id, and
  // with its headers and trailers.
  EXPECT_EQ(reply.session_id(), "caller-0");
  EXPECT_EQ(reply.server_side_session_id(), "upstream-server-side");
  ASSERT_EQ(reply.artifacts_size(), 1);
  EXPECT_EQ(reply.artifacts(0).name(), "summary");
  const Metadata initial = ToMetadata(context.GetServerInitialMetadata());
  EXPECT_THAT(ValuesOf(initial, "x-head"), ElementsAre("head value"));
  EXPECT_THAT(ValuesOf(initial, "x-trail"), ElementsAre("trail value"));
}

TEST_F(AddArtifactsTest, UploadWithoutMessagesIsStillForwarded) {
  FakeUpstreamHandlers handlers;
  handlers.add_artifacts = [](grpc::CallbackServerContext&,
                              const std::vector<sc::AddArtifactsRequest>&,
                              sc::AddArtifactsResponse& reply) {
    reply.set_session_id("upstream-session");
    return grpc::Status::OK;
  };
  fake_->SetHandlers(std::move(handlers));

  grpc::ClientContext context;
  context.set_deadline(CallDeadline());
  sc::AddArtifactsResponse reply;
  ASSERT_TRUE(Upload({}, context, reply).ok());
  // No message, no caller's session id: none at all.
  EXPECT_EQ(reply.session_id(), "");
  const auto calls = fake_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].requests, IsEmpty());
}

TEST_F(AddArtifactsTest, UndecodableThirdMessageEndsUploadBeforeUpstream) {
  const std::string good = UploadMessage(0).SerializeAsString();
  const size_t mark = CapturedLog::Get().Mark();
  const RawOutcome outcome =
      RunRawCall(*proxy_->NewChannel(), kServicePrefix + "AddArtifacts",
                 {good, good, std::string("\x08\x01", 2), good});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(
      outcome.status.error_message(),
      "failed to decode Protobuf message: AddArtifactsRequest.session_id: "
      "invalid wire type: Varint (expected LengthDelimited)");
  EXPECT_THAT(CapturedLog::Get().MessagesSince(mark),
              ElementsAre("AddArtifacts: streaming"));
  EXPECT_THAT(fake_->calls(), IsEmpty());
}

// The oversized third message ends the upload with OUT_OF_RANGE; the two
// good messages before it never go upstream. Repeated, because a refusal
// taken for the caller's half-close would send them only now and then.
TEST_F(AddArtifactsTest, OversizedThirdMessageEndsUploadBeforeUpstream) {
  const std::string good = UploadMessage(0).SerializeAsString();
  sc::AddArtifactsRequest too_big;
  too_big.mutable_artifact_chunk()->set_data(std::string(4 * 1024 * 1024, 'z'));
  auto channel = proxy_->NewChannel();
  for (int attempt = 0; attempt < 10; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const RawOutcome outcome =
        RunRawCall(*channel, kServicePrefix + "AddArtifacts",
                   {good, good, too_big.SerializeAsString(), good});
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::OUT_OF_RANGE)
        << outcome.status.error_message();
  }
  EXPECT_EQ(fake_->calls().size(), 0u) << "upstream got an upload";
}

TEST_F(AddArtifactsTest, CallerMetadataIsNotForwarded) {
  bool upstream_deadline = true;
  FakeUpstreamHandlers handlers;
  handlers.add_artifacts = [&upstream_deadline](
                               grpc::CallbackServerContext& context,
                               const std::vector<sc::AddArtifactsRequest>&,
                               sc::AddArtifactsResponse&) {
    upstream_deadline =
        context.deadline() != std::chrono::system_clock::time_point::max();
    return grpc::Status::OK;
  };
  fake_->SetHandlers(std::move(handlers));

  grpc::ClientContext context;
  context.set_deadline(CallDeadline());
  context.AddMetadata("authorization", "Bearer caller-own");
  context.AddMetadata("x-databricks-session-id", "caller-routing");
  context.AddMetadata("x-databricks-cluster-id", "caller-cluster");
  context.AddMetadata("x-custom", "custom value");
  context.AddMetadata("x-custom-bin", std::string("\0\x01", 2));
  sc::AddArtifactsResponse reply;
  ASSERT_TRUE(Upload({UploadMessage(1)}, context, reply).ok());

  const auto calls = fake_->calls();
  ASSERT_EQ(calls.size(), 1u);
  const Metadata& metadata = calls[0].metadata;
  std::set<std::string> keys;
  for (const auto& entry : metadata) keys.insert(entry.first);
  // Ours, and what the gRPC client sends on every call.
  EXPECT_THAT(keys, IsSubsetOf({"authorization", "x-databricks-session-id",
                                "user-agent", "grpc-accept-encoding",
                                "grpc-encoding", "te", "content-type"}));
  EXPECT_THAT(ValuesOf(metadata, "authorization"),
              ElementsAre(std::string("Bearer ") + kSecretToken));
  EXPECT_THAT(ValuesOf(metadata, "x-databricks-session-id"),
              ElementsAre(proxy_->session_id()));
  // Nor does the caller's deadline travel (the handler ran before the
  // reply, so the read is ordered by the call).
  EXPECT_FALSE(upstream_deadline);
}

}  // namespace
}  // namespace tarnwick::test_support

// Defined by the sanitizer runtimes, absent otherwise. Checked at run time:
// the tsan build undefines __SANITIZE_THREAD__ for abseil's headers.
extern "C" void __asan_init() __attribute__((weak));
extern "C" void __tsan_init() __attribute__((weak));

namespace tarnwick::test_support {
namespace {

// About 1 GiB through the proxy: seconds in an optimised build, far longer
// with sanitizers, which add nothing to what this checks.
bool Sanitized() { return __asan_init != nullptr || __tsan_init != nullptr; }

TEST_F(AddArtifactsTest, UploadOverOneGibIsRefusedBeforeUpstream) {
  if (Sanitized()) GTEST_SKIP() << "too slow under sanitizers";
  // Just under the 4 MiB request limit once framed as a message.
  sc::AddArtifactsRequest message;
  message.mutable_artifact_chunk()->set_data(
      std::string(4 * 1024 * 1024 - 64, 'q'));
  const size_t size = message.ByteSizeLong();
  const size_t needed = service::kMaxUploadBytes / size + 1;

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::minutes(2));
  sc::AddArtifactsResponse reply;
  auto writer = stub_->AddArtifacts(&context, &reply);
  size_t written = 0;
  while (written < needed + 1 && writer->Write(message)) ++written;
  writer->WritesDone();
  const grpc::Status status = writer->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
      << status.error_message();
  EXPECT_FALSE(status.error_message().empty());
  EXPECT_GE(written, needed - 1) << "refused before the bound";
  EXPECT_THAT(fake_->calls(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::test_support

namespace tarnwick::test_support {
namespace {

// Empty messages cost the proxy its own structures for each one held, though
// they carry no payload. A bound that counts only payload bytes lets a caller
// that streams them grow the proxy without limit (1194 MiB with 3.5 million
// of them). Refused before 1 GiB at the charge of a message, plus what the
// caller may have sent ahead: the caller half-closes after them, so an upload
// that was not refused by then goes upstream and shows.
// Millions of messages: seconds in an optimised build, far longer with
// sanitizers, which add nothing to what this checks.
TEST_F(AddArtifactsTest, UploadOfEmptyMessagesIsBoundedByTheirCost) {
  if (Sanitized()) GTEST_SKIP() << "too slow under sanitizers";
  // Sent in pieces of whole empty messages, gRPC's 5-byte frame each.
  constexpr size_t kPerPiece = 64 * 1024;
  constexpr size_t kMessages =
      service::kMaxUploadBytes / service::kHeldMessageOverhead + kPerPiece;
  const std::string piece = [] {
    std::string bytes;
    for (size_t i = 0; i < kPerPiece; ++i) bytes += http2::GrpcFrame("");
    return bytes;
  }();

  auto client = Http2Client::Open(proxy_->port());
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(
      client->StartCall(1, kServicePrefix + "AddArtifacts",
                        {{"grpc-timeout", "120S"}}));  // the call's deadline
  size_t sent = 0;
  bool refused = false;
  while (sent < kMessages && !refused) {
    const size_t count = std::min(kPerPiece, kMessages - sent);
    const bool last = sent + count == kMessages;
    const std::string_view bytes = std::string_view(piece).substr(0, count * 5);
    // False once the proxy has ended the call and gives no more window.
    refused = !client->SendData(1, bytes, /*end=*/last);
    if (!refused) sent += count;
  }
  Http2Client::StreamOutcome outcome = client->ReadStream(1);
  // Each message is an event of the proxy's own: on a loaded machine
  // millions of them take longer than one wait limit. The call's deadline
  // above bounds the wait.
  for (int more = 0; more < 3 && outcome.timed_out; ++more) {
    outcome = client->ReadStream(1);
  }
  ASSERT_TRUE(outcome.ended || outcome.reset)
      << (outcome.timed_out ? "no status within four wait limits after "
                            : "the connection ended after ")
      << sent << " empty messages: the upload was not refused";
  const http2::Fields& status =
      outcome.trailers.empty() ? outcome.head : outcome.trailers;
  EXPECT_EQ(http2::FieldValue(status, "grpc-status"),
            std::to_string(grpc::StatusCode::RESOURCE_EXHAUSTED))
      << "after " << sent << " empty messages: "
      << http2::FieldValue(status, "grpc-message").value_or("");
  EXPECT_NE(http2::FieldValue(status, "grpc-message").value_or(""), "");
  EXPECT_THAT(fake_->calls(), IsEmpty()) << "upstream got the upload";
}

}  // namespace
}  // namespace tarnwick::test_support
