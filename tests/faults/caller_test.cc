// A caller that goes away in the middle of a call: by cancelling it, or by
// dropping its connection. An upload given up before its end never reaches
// upstream; a stream given up is given up upstream too; and neither leaves
// memory behind in the proxy (the sanitizer build's leak check at exit sees
// what this count misses).

#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "spark/connect/base.grpc.pb.h"
#include "support/captured_log.h"
#include "support/constants.h"
#include "support/fake_upstream.h"
#include "support/http2_client.h"
#include "support/in_process_proxy.h"
#include "support/memory.h"
#include "support/raw_upstream.h"
#include "support/test_certs.h"

namespace tarnwick::test_support {
namespace {

namespace sc = spark::connect;
using ::testing::Each;

constexpr int kRounds = 16;

enum class Departure { kCancel, kCloseConnection, kResetConnection };

std::ostream& operator<<(std::ostream& out, Departure departure) {
  switch (departure) {
    case Departure::kCancel:
      return out << "Cancel";
    case Departure::kCloseConnection:
      return out << "CloseConnection";
    case Departure::kResetConnection:
      return out << "ResetConnection";
  }
  return out;
}

double MiB(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

class CallerGoneTest : public ::testing::Test {
 protected:
  void TearDown() override { CapturedLog::Get().ExpectNoToken(); }

  void StartProxy(int upstream_port) {
    proxy_ = InProcessProxy::Start(upstream_port);
    ASSERT_NE(proxy_, nullptr);
    stub_ = proxy_->NewStub();
  }

  // A raw client that has opened `path` on stream 1 and sent `body`.
  std::unique_ptr<Http2Client> RawCall(const std::string& path,
                                       const std::string& body, bool end) {
    auto client = Http2Client::Open(proxy_->port());
    if (client == nullptr) return nullptr;
    EXPECT_TRUE(client->StartCall(1, kServicePrefix + path));
    EXPECT_TRUE(client->SendData(1, body, end));
    return client;
  }

  // Drops a raw call's connection once the proxy has taken in everything
  // sent on it.
  static void Leave(Http2Client& client, Departure departure) {
    EXPECT_TRUE(client.Ping()) << "the proxy dropped the connection first";
    client.connection().Close(departure == Departure::kResetConnection);
  }

  // One Config call through the proxy.
  void CallConfig() {
    grpc::ClientContext context;
    context.set_deadline(CallDeadline());
    sc::ConfigRequest request;
    sc::ConfigResponse reply;
    EXPECT_TRUE(stub_->Config(&context, request, &reply).ok());
  }

  // The bytes allocated after one more call through the proxy.
  size_t Allocated() {
    CallConfig();
    return AllocatedBytes();
  }

  // Polls until the bytes allocated fall to `limit()` or the wait limit
  // passes; returns the last count. Freeing follows the departure on gRPC's
  // threads, so it may take a moment; calls made back to back would keep
  // those threads busy and put it off.
  size_t SettleTo(const std::function<size_t()>& limit) {
    const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
    size_t now = Allocated();
    while (now > limit() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      now = Allocated();
    }
    return now;
  }

  std::unique_ptr<InProcessProxy> proxy_;
  std::unique_ptr<Stub> stub_;
};

// ---------------------------------------------------------------------------
// Uploads.

constexpr int kUploadMessages = 4;
// Just under the local 4 MiB limit per message once framed.
constexpr size_t kChunkBytes = 4 * 1024 * 1024 - 64;

class UploadTest : public CallerGoneTest {
 protected:
  void SetUp() override {
    std::string error;
    upstream_ = FakeUpstream::Start(Certificates().server_cert,
                                    Certificates().server_key, 0, &error);
    ASSERT_NE(upstream_, nullptr) << error;
    ASSERT_NO_FATAL_FAILURE(StartProxy(upstream_->port()));
  }

  // Sends `messages` copies of `message` as an upload, then goes away
  // without ending it.
  void AbandonUpload(Departure departure,
                     const sc::AddArtifactsRequest& message, int messages) {
    if (departure == Departure::kCancel) {
      grpc::ClientContext context;
      context.set_deadline(CallDeadline());
      sc::AddArtifactsResponse reply;
      // A connection of its own, closed after the cancel as the other
      // departures close theirs: gRPC keeps buffers of a few MiB per
      // connection that carried large messages, which is not the proxy's
      // memory to return.
      auto stub = proxy_->NewStub();
      auto writer = stub->AddArtifacts(&context, &reply);
      for (int i = 0; i < messages; ++i) ASSERT_TRUE(writer->Write(message));
      context.TryCancel();
      EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::CANCELLED);
      return;
    }
    std::string body;
    for (int i = 0; i < messages; ++i) {
      body += http2::GrpcFrame(message.SerializeAsString());
    }
    auto client = RawCall("AddArtifacts", body, /*end=*/false);
    ASSERT_NE(client, nullptr);
    Leave(*client, departure);
  }

  // The methods of the calls upstream received, each with its number of
  // request messages.
  std::vector<std::string> Received() const {
    std::vector<std::string> received;
    for (const RecordedCall& call : upstream_->calls()) {
      received.push_back(call.method + "(" +
                         std::to_string(call.requests.size()) + ")");
    }
    return received;
  }

  // The bytes of the uploads upstream has recorded.
  size_t HeldByUpstream() const {
    size_t bytes = 0;
    for (const RecordedCall& call : upstream_->calls()) {
      for (const std::string& request : call.requests) bytes += request.size();
    }
    return bytes;
  }

  std::unique_ptr<FakeUpstream> upstream_;
};

class AbandonedUploadTest : public UploadTest,
                            public ::testing::WithParamInterface<Departure> {};

TEST_P(AbandonedUploadTest, MemoryReturns) {
  sc::AddArtifactsRequest message;
  message.set_session_id("caller-session");
  message.mutable_artifact_chunk()->set_data(std::string(kChunkBytes, 'a'));
  const size_t log_mark = CapturedLog::Get().Lines().size();
  const size_t before = Allocated();
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_NO_FATAL_FAILURE(
        AbandonUpload(GetParam(), message, kUploadMessages));
  }
  // The uploads together held 256 MiB; what may stay is what gRPC keeps
  // for its connections (read buffers grow to a few MiB each; up to 13 MiB
  // in all was seen). An upload that wrongly went upstream (see below) is
  // held by the fake, which keeps every message it receives: the test's
  // memory, not the proxy's.
  const auto limit = [&] { return before + (24 << 20) + HeldByUpstream(); };
  const size_t after = SettleTo(limit);
  std::cout << kRounds << " abandoned uploads of "
            << MiB(kUploadMessages * kChunkBytes) << " MiB; allocated before "
            << MiB(before) << " MiB, after " << MiB(after)
            << " MiB, of which upstream holds " << MiB(HeldByUpstream())
            << " MiB" << std::endl;
  EXPECT_LE(after, limit());

  // Each upload was logged as it started, and nothing else was.
  std::vector<std::string> lines = CapturedLog::Get().Lines();
  lines.erase(lines.begin(), lines.begin() + log_mark);
  const auto uploads =
      std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(" AddArtifacts: streaming") != std::string::npos;
      });
  EXPECT_EQ(uploads, kRounds);

  // The proxy still takes uploads.
  const size_t calls = upstream_->calls().size();
  grpc::ClientContext context;
  context.set_deadline(CallDeadline());
  sc::AddArtifactsResponse reply;
  auto writer = stub_->AddArtifacts(&context, &reply);
  ASSERT_TRUE(writer->Write(message));
  writer->WritesDone();
  EXPECT_TRUE(writer->Finish().ok());
  ASSERT_TRUE(upstream_->WaitForCalls(calls + 1, absl::Seconds(30)));
  EXPECT_EQ(Received().back(), "AddArtifacts(1)");
}

// An upload the caller gives up, by cancelling or by dropping its
// connection, never reaches upstream, not even the messages read so far.
TEST_P(AbandonedUploadTest, NothingReachesUpstream) {
  constexpr int kAbandoned = 200;
  sc::AddArtifactsRequest message;
  message.set_session_id("caller-session");
  message.mutable_artifact_chunk()->set_data(std::string(1024, 'a'));
  for (int i = 0; i < kAbandoned; ++i) {
    ASSERT_NO_FATAL_FAILURE(AbandonUpload(GetParam(), message, 2));
  }
  // A forwarded upload reaches upstream before this call does.
  CallConfig();
  const std::vector<std::string> received = Received();
  EXPECT_THAT(received, Each("Config(1)"))
      << std::count_if(
             received.begin(), received.end(),
             [](const std::string& call) { return call != "Config(1)"; })
      << " of " << kAbandoned << " uploads given up went upstream";
}

INSTANTIATE_TEST_SUITE_P(Departures, AbandonedUploadTest,
                         ::testing::Values(Departure::kCancel,
                                           Departure::kCloseConnection,
                                           Departure::kResetConnection),
                         ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// Streams.

constexpr size_t kReplyBytes = 16 * 1024;

std::string StreamReply(int i) {
  sc::ExecutePlanResponse reply;
  reply.set_response_id("r-" + std::to_string(i));
  reply.mutable_arrow_batch()->set_data(std::string(kReplyBytes, 'r'));
  return reply.SerializeAsString();
}

class AbandonedStreamTest : public CallerGoneTest,
                            public ::testing::WithParamInterface<Departure> {
 protected:
  void SetUp() override {
    upstream_ = RawUpstream::Start(Certificates());
    ASSERT_NE(upstream_, nullptr);
    // Two replies, then the stream stays open until someone gives it up.
    upstream_->Answer(kServicePrefix + "ExecutePlan",
                      RawReply::Open({StreamReply(0), StreamReply(1)}));
    ASSERT_NO_FATAL_FAILURE(StartProxy(upstream_->port()));
  }

  // Reads both replies of a stream, then goes away.
  void AbandonStream() {
    sc::ExecutePlanRequest request;
    request.set_session_id("caller-session");
    if (GetParam() == Departure::kCancel) {
      grpc::ClientContext context;
      context.set_deadline(CallDeadline());
      auto reader = stub_->ExecutePlan(&context, request);
      sc::ExecutePlanResponse reply;
      ASSERT_TRUE(reader->Read(&reply));
      ASSERT_TRUE(reader->Read(&reply));
      EXPECT_EQ(reply.session_id(), "caller-session");
      context.TryCancel();
      EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
      return;
    }
    auto client = RawCall("ExecutePlan",
                          http2::GrpcFrame(request.SerializeAsString()), true);
    ASSERT_NE(client, nullptr);
    const size_t both = 2 * (5 + StreamReply(0).size());
    const Http2Client::StreamOutcome outcome = client->ReadStream(1, both);
    ASSERT_FALSE(outcome.ended || outcome.reset || outcome.closed ||
                 outcome.timed_out)
        << "the stream ended before its replies arrived";
    Leave(*client, GetParam());
  }

  // Waits until upstream has seen `count` streams given up.
  bool WaitForGivenUp(size_t count) {
    return upstream_->WaitFor([count](const std::vector<RawStream>& streams) {
      return std::count_if(streams.begin(), streams.end(),
                           [](const RawStream& stream) {
                             return stream.reset_by_client;
                           }) >= static_cast<long>(count);
    });
  }

  std::unique_ptr<RawUpstream> upstream_;
};

TEST_P(AbandonedStreamTest, UpstreamStreamIsGivenUpAndMemoryReturns) {
  const size_t before = Allocated();
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_NO_FATAL_FAILURE(AbandonStream());
    // Each stream is given up upstream, whatever became of the caller.
    ASSERT_TRUE(WaitForGivenUp(i + 1))
        << "the upstream stream of round " << i << " is still open";
  }
  const auto limit = [before] { return before + (4 << 20); };
  const size_t after = SettleTo(limit);
  std::cout << kRounds << " abandoned streams; allocated before " << MiB(before)
            << " MiB, after " << MiB(after) << " MiB" << std::endl;
  EXPECT_LE(after, limit());

  // The proxy still relays streams.
  upstream_->Answer(kServicePrefix + "ExecutePlan",
                    RawReply::Grpc({StreamReply(0)}));
  grpc::ClientContext context;
  context.set_deadline(CallDeadline());
  sc::ExecutePlanRequest request;
  auto reader = stub_->ExecutePlan(&context, request);
  sc::ExecutePlanResponse reply;
  EXPECT_TRUE(reader->Read(&reply));
  EXPECT_FALSE(reader->Read(&reply));
  EXPECT_TRUE(reader->Finish().ok());
}

INSTANTIATE_TEST_SUITE_P(Departures, AbandonedStreamTest,
                         ::testing::Values(Departure::kCancel,
                                           Departure::kCloseConnection,
                                           Departure::kResetConnection),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace tarnwick::test_support
