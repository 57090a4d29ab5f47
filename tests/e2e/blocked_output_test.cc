// The tarnwick binary with its standard output a pipe that nobody reads for a
// while, as when a terminal is paused: calls must go on meanwhile, and every
// call's line must arrive, in order, once the output is read again. Runs
// inside a private network namespace, where the fake upstream listens on
// 127.0.0.1:443 as the real endpoint would.

#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "spark/connect/base.grpc.pb.h"
#include "support/constants.h"
#include "support/fake_upstream.h"
#include "support/local_channel.h"
#include "support/process.h"
#include "support/proxy_binary.h"

namespace tarnwick::test_support {
namespace {

namespace sc = spark::connect;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// About 140 bytes a line: four times what a pipe holds by default (64 KiB),
// and far fewer lines than the log may keep waiting.
constexpr int kCalls = 2000;

std::string CallerSession(int call) { return "caller-" + std::to_string(call); }

TEST(BlockedOutputTest, CallsGoOnWhileNobodyReadsTheLog) {
  if (RerunInPrivateNetwork()) return;
  Workspace workspace;
  auto upstream = workspace.StartUpstream();
  ASSERT_NE(upstream, nullptr);
  auto proxy = ProxyBinary::Start(TARNWICK_BINARY, workspace, kSecretToken,
                                  ProxyBinary::Reading::kWhenAsked);
  ASSERT_NE(proxy, nullptr);
  const int capacity = proxy->stdout_pipe_capacity();
  ASSERT_GT(capacity, 0);

  auto stub = sc::SparkConnectService::NewStub(LocalChannel(proxy->port()));
  for (int i = 0; i < kCalls; ++i) {
    sc::AnalyzePlanRequest request;
    request.set_session_id(CallerSession(i));
    request.mutable_spark_version();
    sc::AnalyzePlanResponse reply;
    grpc::ClientContext context;
    context.set_deadline(CallDeadline());
    const grpc::Status status = stub->AnalyzePlan(&context, request, &reply);
    ASSERT_TRUE(status.ok())
        << "call " << i << " of " << kCalls << ": " << status.error_code()
        << " " << status.error_message();
    ASSERT_EQ(reply.session_id(), CallerSession(i));
  }

  // Only now is the output read: what waited must all come out.
  proxy->WaitForLines(4 + kCalls);
  const ProcessResult result = proxy->Stop();
  EXPECT_EQ(result.signal, SIGKILL) << "the proxy ended during the calls";
  EXPECT_THAT(result.err, IsEmpty());
  ExpectNoToken(result);
  // Otherwise the writes never had to wait, and this proved nothing.
  EXPECT_GT(result.out.size(), 3u * static_cast<size_t>(capacity));

  const std::vector<std::string> messages = LogMessages(result.out);
  ASSERT_THAT(messages, SizeIs(4 + kCalls));
  std::vector<std::string> expected;
  for (int i = 0; i < kCalls; ++i) {
    expected.push_back("AnalyzePlan: client_session=" + CallerSession(i) +
                       ", proxy_session=" + proxy->session_id());
  }
  EXPECT_THAT(std::vector<std::string>(messages.begin() + 4, messages.end()),
              ElementsAreArray(expected));
  EXPECT_THAT(upstream->calls(), SizeIs(kCalls));
}

}  // namespace
}  // namespace tarnwick::test_support
