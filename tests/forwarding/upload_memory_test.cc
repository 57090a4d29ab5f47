// AddArtifacts weighed by the binary's resident memory: an upload the proxy
// holds may grow it by what the bound charges and a little more, whatever
// the messages are and however they arrive. Runs inside a private network
// namespace, where the fake upstream listens on 127.0.0.1:443.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "service/calls/local_call.h"
#include "spark/connect/base.pb.h"
#include "support/constants.h"
#include "support/fake_upstream.h"
#include "support/http2_client.h"
#include "support/memory.h"
#include "support/process.h"
#include "support/proxy_binary.h"

namespace tarnwick::test_support {
namespace {

namespace sc = spark::connect;

constexpr long kMiB = 1024;  // in KiB

// What the proxy may hold beside an upload: its buffers of the connection,
// the calls' working set, the allocator's rounding.
constexpr long kSlackKiB = 64 * kMiB;

// The proxy binary serving, its resident memory before the upload, and a
// caller that writes HTTP/2 itself, so that millions of messages cost the
// test little.
class UploadMemoryTest : public ::testing::Test {
 protected:
  // False, having failed the test, when the binary does not serve.
  bool Start() {
    upstream_ = workspace_.StartUpstream();
    if (upstream_ == nullptr) return false;
    proxy_ = ProxyBinary::Start(TARNWICK_BINARY, workspace_, kSecretToken);
    if (proxy_ == nullptr) return false;
    start_kib_ = ResidentKiB(proxy_->pid());
    client_ = Http2Client::Open(proxy_->port());
    return start_kib_ > 0 && client_ != nullptr;
  }

  // The most the binary has grown by since Start(), peaks included.
  long GrowthKiB() const { return PeakResidentKiB(proxy_->pid()) - start_kib_; }

  Workspace workspace_;
  std::unique_ptr<FakeUpstream> upstream_;
  std::unique_ptr<ProxyBinary> proxy_;
  long start_kib_ = 0;
  std::unique_ptr<Http2Client> client_;
};

// Empty messages, never half-closed, until the proxy refuses: it held
// nothing but their cost, which the bound must count as it really is (gRPC's
// byte buffer alone is 336 bytes a message, and copying buffers as the held
// list grew doubled that for a moment, 1.3 GiB in all).
TEST_F(UploadMemoryTest, EmptyMessagesAreRefusedWithinTheBound) {
  if (RerunInPrivateNetwork(std::chrono::seconds(280))) return;
  if (SanitizerBuild()) {
    GTEST_SKIP() << "a sanitizer's allocator pads and quarantines every block";
  }
  ASSERT_TRUE(Start());
  ASSERT_TRUE(client_->StartCall(1, kServicePrefix + "AddArtifacts",
                                 {{"grpc-timeout", "200S"}}));
  // Sent in pieces of whole empty messages, gRPC's 5-byte frame each.
  constexpr size_t kPerPiece = 64 * 1024;
  const std::string piece = [] {
    std::string bytes;
    for (size_t i = 0; i < kPerPiece; ++i) bytes += http2::GrpcFrame("");
    return bytes;
  }();
  // Far more than a charge of the bound lets through: a proxy that never
  // refuses is seen by the missing status.
  const size_t most =
      4 * (service::kMaxUploadBytes / service::kHeldMessageOverhead);
  size_t sent = 0;
  // False once the proxy has ended the call and gives no more window.
  while (sent < most && client_->SendData(1, piece, /*end=*/false)) {
    sent += kPerPiece;
  }
  const Http2Client::StreamOutcome outcome = client_->ReadStream(1);
  ASSERT_TRUE(outcome.ended || outcome.reset)
      << "after " << sent << " empty messages: the upload was not refused";
  const http2::Fields& status =
      outcome.trailers.empty() ? outcome.head : outcome.trailers;
  EXPECT_EQ(http2::FieldValue(status, "grpc-status"),
            std::to_string(grpc::StatusCode::RESOURCE_EXHAUSTED));
  EXPECT_EQ(http2::FieldValue(status, "grpc-message"),
            "AddArtifacts upload refused: the uploads held in memory would "
            "exceed the limit of 1073741824 bytes");
  const long growth = GrowthKiB();
  EXPECT_LE(growth,
            static_cast<long>(service::kMaxUploadBytes / 1024) + kSlackKiB)
      << "after " << sent << " empty messages";
  EXPECT_TRUE(upstream_->calls().empty()) << "upstream got the upload";
}

// Tiny upload messages, each sent beside 60 KB of another call on the same
// connection, arrive in the buffers gRPC read those bytes into. Held as
// received, each would keep its neighbour's 60 KB alive although the other
// call dropped them.
TEST_F(UploadMemoryTest, TinyMessagesHoldOnlyTheirOwnBytes) {
  if (RerunInPrivateNetwork(std::chrono::seconds(280))) return;
  if (SanitizerBuild()) {
    GTEST_SKIP() << "a sanitizer's allocator pads and quarantines every block";
  }
  ASSERT_TRUE(Start());
  ASSERT_TRUE(client_->StartCall(1, kServicePrefix + "AddArtifacts",
                                 {{"grpc-timeout", "200S"}}));
  // A unary call that never half-closes: the proxy checks and drops every
  // message after its first.
  ASSERT_TRUE(client_->StartCall(3, kServicePrefix + "AnalyzePlan",
                                 {{"grpc-timeout", "200S"}}));
  sc::AddArtifactsRequest tiny;
  tiny.mutable_artifact_chunk()->set_data("t");
  sc::AnalyzePlanRequest neighbour;
  neighbour.set_session_id(std::string(60000, 'n'));
  const std::string tiny_frame = http2::GrpcFrame(tiny.SerializeAsString());
  const std::string neighbour_frame =
      http2::GrpcFrame(neighbour.SerializeAsString());
  // 300 MB of neighbours: what 5000 held messages would keep.
  constexpr int kMessages = 5000;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(client_->SendData(1, tiny_frame, /*end=*/false)) << i;
    ASSERT_TRUE(client_->SendData(3, neighbour_frame, /*end=*/false)) << i;
  }
  ASSERT_TRUE(client_->SendData(1, "", /*end=*/true));
  const Http2Client::StreamOutcome outcome = client_->ReadStream(1);
  ASSERT_TRUE(outcome.ended);
  EXPECT_EQ(http2::FieldValue(outcome.trailers, "grpc-status"), "0")
      << http2::FieldValue(outcome.trailers, "grpc-message").value_or("");
  ASSERT_EQ(upstream_->calls().size(), 1u);
  EXPECT_EQ(upstream_->calls()[0].requests.size(),
            static_cast<size_t>(kMessages));
  // The peak came while the upload was held, before it went upstream. Beside
  // the slack, gRPC may hold what the two streams' windows let in while the
  // proxy's thread lags behind the sender (up to 32 MiB each once its
  // bandwidth probe has grown them, as on a loaded machine): 19 MiB measured
  // alone, 68 under load, and about 300 MiB when held messages keep their
  // neighbours.
  const long growth = GrowthKiB();
  EXPECT_LE(growth, kSlackKiB + 2 * 32 * kMiB);
}

}  // namespace
}  // namespace tarnwick::test_support
