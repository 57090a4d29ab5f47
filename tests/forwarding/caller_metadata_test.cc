// What reaches upstream of the metadata a caller sends, seen as upstream's
// raw HTTP/2 headers: a gRPC server would hide the names it consumes itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "spark/connect/base.pb.h"
#include "support/call_metadata.h"
#include "support/captured_log.h"
#include "support/constants.h"
#include "support/http2_client.h"
#include "support/in_process_proxy.h"
#include "support/raw_upstream.h"
#include "support/test_certs.h"

namespace tarnwick::test_support {
namespace {

namespace sc = spark::connect;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Key;
using ::testing::Not;

class CallerMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_ = RawUpstream::Start(Certificates());
    ASSERT_NE(upstream_, nullptr);
    proxy_ = InProcessProxy::Start(upstream_->port());
    ASSERT_NE(proxy_, nullptr);
  }
  void TearDown() override { CapturedLog::Get().ExpectNoToken(); }

  // One Config call with the caller's `extra` headers; returns the headers
  // upstream received, having checked that the reply came back.
  http2::Fields ForwardedHeaders(const http2::Fields& extra) {
    auto client = Http2Client::Open(proxy_->port());
    if (client == nullptr) return {};
    sc::ConfigRequest request;
    request.set_session_id("caller");
    EXPECT_TRUE(client->StartCall(1, kServicePrefix + "Config", extra));
    EXPECT_TRUE(client->SendData(
        1, http2::GrpcFrame(request.SerializeAsString()), true));
    const Http2Client::StreamOutcome outcome = client->ReadStream(1);
    EXPECT_TRUE(outcome.ended && !outcome.reset) << "the call did not end well";
    EXPECT_EQ(http2::FieldValue(outcome.trailers, "grpc-status"), "0");
    const std::vector<RawStream> streams = upstream_->streams();
    if (streams.empty()) {
      ADD_FAILURE() << "nothing reached upstream";
      return {};
    }
    return streams.back().headers;
  }

  std::unique_ptr<RawUpstream> upstream_;
  std::unique_ptr<InProcessProxy> proxy_;
};

// gRPC takes both names without complaint, but neither may go on: the
// local server keeps a caller's grpc-accept-encoding to itself, and a `host`
// naming the proxy beside upstream's `:authority` would make a request that
// HTTP/2 servers treat as malformed.
TEST_F(CallerMetadataTest, HostAndAcceptEncodingStayBehindTheirNeighbourGoes) {
  const http2::Fields seen =
      ForwardedHeaders({{"host", "caller.example"},
                        {"grpc-accept-encoding", "caller-encoding"},
                        {"grpc-encoding", "identity"},
                        {"user-agent", "caller-agent"},
                        {"x-neighbour", "kept"}});
  EXPECT_THAT(ValuesOf(seen, "x-neighbour"), ElementsAre("kept"));
  EXPECT_THAT(ValuesOf(seen, ":authority"), ElementsAre("127.0.0.1"));
  EXPECT_THAT(seen, Not(Contains(Key("host"))));
  for (const auto& [name, value] : seen) {
    SCOPED_TRACE(name + ": " + value);
    EXPECT_NE(value, "caller.example");
    EXPECT_NE(value, "caller-encoding");
    EXPECT_NE(value, "caller-agent");
  }
  EXPECT_EQ(ValuesOf(seen, "user-agent").size(), 1u);
}

}  // namespace
}  // namespace tarnwick::test_support
