// The uploads held at once share one memory budget: an upload that would
// take it past its limit is refused and nothing of it goes upstream, while
// the others go on; what an upload held is free again once it has ended,
// refused or forwarded. The budget is scaled down to a few MiB here; the
// program's is 1 GiB.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "spark/connect/base.pb.h"
#include "support/constants.h"
#include "support/forwarding_fixture.h"
#include "support/http2_client.h"
#include "support/in_process_proxy.h"
#include "support/raw_upstream.h"
#include "support/test_certs.h"

namespace tarnwick::test_support {
namespace {

namespace sc = spark::connect;

const std::string kUploadPath = kServicePrefix + "AddArtifacts";

// Messages of 1 MiB, each charged that and a few hundred bytes: three fit
// the budget at once, four do not.
constexpr size_t kChunkBytes = 1 << 20;
constexpr size_t kBudgetBytes = (3 << 20) + 4096;

// Message `i` of the upload called `name`.
sc::AddArtifactsRequest UploadMessage(const std::string& name, int i) {
  sc::AddArtifactsRequest message;
  message.mutable_artifact_chunk()->set_data(
      std::string(kChunkBytes, static_cast<char>('a' + i)));
  message.set_client_type(name);
  return message;
}

// The upload `name` of `messages` messages as upstream receives it, with
// `session_id` in each, gRPC framing included.
std::string UploadBody(const std::string& name, int messages,
                       const std::string& session_id) {
  std::string body;
  for (int i = 0; i < messages; ++i) {
    sc::AddArtifactsRequest message = UploadMessage(name, i);
    message.set_session_id(session_id);
    body += http2::GrpcFrame(message.SerializeAsString());
  }
  return body;
}

// Uploads `messages` messages of `name` through `stub` and half-closes;
// the status.
std::future<grpc::Status> Upload(Stub& stub, grpc::ClientContext& context,
                                 const std::string& name, int messages) {
  return std::async(std::launch::async, [&stub, &context, name, messages] {
    sc::AddArtifactsResponse reply;
    auto writer = stub.AddArtifacts(&context, &reply);
    for (int i = 0; i < messages; ++i) {
      if (!writer->Write(UploadMessage(name, i))) break;
    }
    writer->WritesDone();
    return writer->Finish();
  });
}

class UploadBudgetTest : public ForwardingTest {
 protected:
  void TearDown() override {
    ForwardingTest::TearDown();
    upstream_.reset();
  }

  // The bodies of the uploads upstream has seen, in their order.
  std::vector<std::string> UploadsUpstream() const {
    std::vector<std::string> bodies;
    for (const RawStream& stream : upstream_->streams()) {
      if (stream.path == kUploadPath) bodies.push_back(stream.body);
    }
    return bodies;
  }

  // Waits until upstream has seen the start of `count` uploads.
  bool WaitForUploadsUpstream(size_t count) const {
    return upstream_->WaitFor([count](const std::vector<RawStream>& streams) {
      size_t started = 0;
      for (const RawStream& stream : streams) {
        if (stream.path == kUploadPath && !stream.body.empty()) ++started;
      }
      return started >= count;
    });
  }

  std::unique_ptr<RawUpstream> upstream_;
};

TEST_F(UploadBudgetTest, UploadsHeldAtOnceShareOneBudget) {
  InitProcess();
  upstream_ = RawUpstream::Start(Certificates());
  ASSERT_NE(upstream_, nullptr);
  // Upstream takes no more than the first 64 KiB of an upload until told
  // to: the proxy holds the rest, and the first message's write stays open.
  upstream_->WithholdWindow(kUploadPath);
  InProcessProxy::Options options;
  options.calls.upload_budget_bytes = kBudgetBytes;
  proxy_ = InProcessProxy::Start(upstream_->port(), options);
  ASSERT_NE(proxy_, nullptr);
  auto stub = proxy_->NewStub();
  const auto deadline = [] {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(CallDeadline());
    return context;
  };

  // The first upload, two messages. The proxy forwards an upload only once
  // it has read it to its end, so once upstream sees it, all of it is held.
  const auto first_context = deadline();
  std::future<grpc::Status> first = Upload(*stub, *first_context, "first", 2);
  ASSERT_TRUE(WaitForUploadsUpstream(1));

  // The second one's first message fits beside it, its second does not:
  // refused, and nothing of it goes upstream.
  {
    const auto context = deadline();
    const grpc::Status status = Upload(*stub, *context, "second", 2).get();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
        << status.error_message();
    EXPECT_EQ(status.error_message(),
              "AddArtifacts upload refused: the uploads held in memory would "
              "exceed the limit of 3149824 bytes");
  }
  EXPECT_EQ(UploadsUpstream().size(), 1u);

  // What the refused one held is free again: an upload of one message fits
  // beside the first, and is held the same way.
  const auto beside_context = deadline();
  std::future<grpc::Status> beside =
      Upload(*stub, *beside_context, "beside", 1);
  ASSERT_TRUE(WaitForUploadsUpstream(2));

  // Both go on, untouched.
  upstream_->ReturnWindow(kUploadPath);
  const grpc::Status first_status = first.get();
  EXPECT_TRUE(first_status.ok()) << first_status.error_message();
  const grpc::Status beside_status = beside.get();
  EXPECT_TRUE(beside_status.ok()) << beside_status.error_message();

  // Once they have ended, what they held is free again: an upload that
  // would not have fitted beside the first does now.
  {
    const auto context = deadline();
    const grpc::Status status = Upload(*stub, *context, "last", 3).get();
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
  const std::vector<std::string> uploads = UploadsUpstream();
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_TRUE(uploads[0] == UploadBody("first", 2, proxy_->session_id()))
      << "the first changed";
  EXPECT_TRUE(uploads[1] == UploadBody("beside", 1, proxy_->session_id()))
      << "the one beside changed";
  EXPECT_TRUE(uploads[2] == UploadBody("last", 3, proxy_->session_id()))
      << "the last changed";
}

}  // namespace
}  // namespace tarnwick::test_support
