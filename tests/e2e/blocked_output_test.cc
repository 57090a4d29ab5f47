// The tarnwick binary with its standard output a pipe that nobody reads for a
// while, as when a terminal is paused: calls must go on meanwhile, and once
// the output is read again every call's line must arrive in order, or, past
// what the log keeps waiting, be counted by a line in its place. Runs inside
// a private network namespace, where the fake upstream listens on
// 127.0.0.1:443 as the real endpoint would.

#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "spark/connect/base.grpc.pb.h"
#include "support/constants.h"
#include "support/fake_upstream.h"
#include "support/local_channel.h"
#include "support/memory.h"
#include "support/process.h"
#include "support/proxy_binary.h"

namespace tarnwick::test_support {
namespace {

namespace sc = spark::connect;
using ::testing::Each;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// About 140 bytes a line: over six times what the pipe holds (one page), and
// far fewer lines than the log may keep waiting.
constexpr int kCalls = 200;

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

// Callers at once, each making its calls one after another.
constexpr int kCallers = 8;
constexpr int kCallsEach = 1250;
constexpr int kManyCalls = kCallers * kCallsEach;

// 256 bytes, the most that is shown whole: each line costs the log about
// 470 bytes of its 4 MiB, so the 10,000 lines are an eighth more than it
// keeps waiting (about 8,900, whenever the calls come).
std::string LongCallerSession(int caller, int call) {
  std::string id = "caller-" + std::to_string(caller) + "-call-" +
                   std::to_string(call) + "-";
  id.resize(256, 'x');
  return id;
}

TEST(BlockedOutputTest, CallsGoOnPastWhatTheLogKeepsAndTheRestIsCounted) {
  if (RerunInPrivateNetwork()) return;
  Workspace workspace;
  auto upstream = workspace.StartUpstream();
  ASSERT_NE(upstream, nullptr);
  auto proxy = ProxyBinary::Start(TARNWICK_BINARY, workspace, kSecretToken,
                                  ProxyBinary::Reading::kWhenAsked);
  ASSERT_NE(proxy, nullptr);

  // Each caller's first failure; a caller stops at it.
  std::vector<std::string> failures(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      // Connected first, as a call on a channel whose first connection
      // attempt failed would fail at once instead of waiting.
      const auto channel = LocalChannel(proxy->port());
      if (!channel->WaitForConnected(CallDeadline())) {
        failures[c] = "caller " + std::to_string(c) + " cannot connect";
        return;
      }
      auto stub = sc::SparkConnectService::NewStub(channel);
      for (int i = 0; i < kCallsEach; ++i) {
        sc::AnalyzePlanRequest request;
        request.set_session_id(LongCallerSession(c, i));
        request.mutable_spark_version();
        sc::AnalyzePlanResponse reply;
        grpc::ClientContext context;
        context.set_deadline(CallDeadline());
        const grpc::Status status =
            stub->AnalyzePlan(&context, request, &reply);
        if (!status.ok() || reply.session_id() != request.session_id()) {
          failures[c] = "caller " + std::to_string(c) + ", call " +
                        std::to_string(i) + ": " +
                        std::to_string(status.error_code()) + " " +
                        status.error_message();
          return;
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_THAT(failures, Each(IsEmpty()));

  // Only now is the output read: the lines that waited, then the line
  // counting those left out.
  ASSERT_TRUE(proxy->WaitForOutput(" left out: standard output was not read\n"))
      << "no line says that lines were left out";
  // Everything logged before is written now: a last call's line comes last.
  {
    auto stub = sc::SparkConnectService::NewStub(LocalChannel(proxy->port()));
    sc::AnalyzePlanRequest request;
    request.set_session_id("last");
    request.mutable_spark_version();
    sc::AnalyzePlanResponse reply;
    grpc::ClientContext context;
    context.set_deadline(CallDeadline());
    ASSERT_TRUE(stub->AnalyzePlan(&context, request, &reply).ok());
  }
  ASSERT_TRUE(proxy->WaitForOutput("client_session=last, "));
  const ProcessResult result = proxy->Stop();
  EXPECT_EQ(result.signal, SIGKILL) << "the proxy ended during the calls";
  EXPECT_THAT(result.err, IsEmpty());
  ExpectNoToken(result);

  const std::vector<std::string> messages = LogMessages(result.out);
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(
      messages.back(),
      "AnalyzePlan: client_session=last, proxy_session=" + proxy->session_id());
  // Each caller's lines in the order of its calls, whole.
  const std::regex report(
      "([0-9]+) log lines? (?:was|were) left out: standard output was not "
      "read");
  const std::regex call_line(
      "AnalyzePlan: client_session=caller-([0-9]+)-call-([0-9]+)-.*");
  std::map<int, int> last_call;
  int logged = 0;
  int left_out = 0;
  int reports = 0;
  for (size_t i = 4; i + 1 < messages.size(); ++i) {
    const std::string& message = messages[i];
    std::smatch match;
    if (std::regex_match(message, match, report)) {
      left_out += std::stoi(match[1]);
      ++reports;
      continue;
    }
    ASSERT_TRUE(std::regex_match(message, match, call_line)) << message;
    const int caller = std::stoi(match[1]);
    const int call = std::stoi(match[2]);
    ASSERT_EQ(message,
              "AnalyzePlan: client_session=" + LongCallerSession(caller, call) +
                  ", proxy_session=" + proxy->session_id());
    const auto [previous, first] = last_call.emplace(caller, call);
    if (!first) {
      ASSERT_LT(previous->second, call) << "caller " << caller;
      previous->second = call;
    }
    ++logged;
  }
  EXPECT_EQ(logged + left_out, kManyCalls)
      << logged << " lines, " << left_out << " counted in " << reports;
  // Otherwise the log kept everything, and this proved nothing.
  EXPECT_GT(left_out, 0);
  EXPECT_EQ(upstream->calls().size(), static_cast<size_t>(kManyCalls + 1));
}

// Half the request limit. The proxy's resident memory levels off within a
// few such calls (at about 15 MiB above its start); after the warm-up the
// further calls pass 200 MiB of ids through it, which it must not keep.
// Their lines, about 200 bytes each, fill the pipe six times over.
constexpr size_t kHugeSessionBytes = 2 * 1024 * 1024;
constexpr int kHugeWarmUpCalls = 20;
constexpr int kHugeCalls = kHugeWarmUpCalls + 100;

std::string HugeCallerSession(int call) {
  std::string id = "huge-" + std::to_string(call) + "-";
  id.resize(kHugeSessionBytes, 'h');
  return id;
}

TEST(BlockedOutputTest, HugeSessionIdsMakeShortLines) {
  if (RerunInPrivateNetwork()) return;
  Workspace workspace;
  auto upstream = workspace.StartUpstream();
  ASSERT_NE(upstream, nullptr);
  auto proxy = ProxyBinary::Start(TARNWICK_BINARY, workspace, kSecretToken,
                                  ProxyBinary::Reading::kWhenAsked);
  ASSERT_NE(proxy, nullptr);
  const int capacity = proxy->stdout_pipe_capacity();
  ASSERT_GT(capacity, 0);
  const long start_kib = ResidentKiB(proxy->pid());
  ASSERT_GT(start_kib, 0);
  long warm_kib = 0;

  auto stub = sc::SparkConnectService::NewStub(LocalChannel(proxy->port()));
  for (int i = 0; i < kHugeCalls; ++i) {
    if (i == kHugeWarmUpCalls) warm_kib = ResidentKiB(proxy->pid());
    sc::AnalyzePlanRequest request;
    request.set_session_id(HugeCallerSession(i));
    request.mutable_spark_version();
    sc::AnalyzePlanResponse reply;
    grpc::ClientContext context;
    context.set_deadline(CallDeadline());
    const grpc::Status status = stub->AnalyzePlan(&context, request, &reply);
    ASSERT_TRUE(status.ok()) << "call " << i << ": " << status.error_code()
                             << " " << status.error_message();
    // The id goes on and comes back whole.
    ASSERT_TRUE(reply.session_id() == request.session_id())
        << "call " << i << ": " << reply.session_id().size() << " bytes back";
  }
  const long end_kib = ResidentKiB(proxy->pid());
  // A sanitizer's allocator holds freed memory back in its quarantine, so
  // only a plain build shows what the proxy keeps.
  if (!SanitizerBuild()) {
    EXPECT_LT(end_kib - start_kib, 256 * 1024)
        << "resident memory: " << start_kib / 1024 << " MiB before, "
        << end_kib / 1024 << " MiB after";
    // A third of a MiB that each call leaves behind adds up past this.
    EXPECT_LT(end_kib - warm_kib, 32 * 1024)
        << "resident memory: " << warm_kib / 1024 << " MiB after "
        << kHugeWarmUpCalls << " calls, " << end_kib / 1024 << " MiB after "
        << kHugeCalls;
  }

  ASSERT_TRUE(proxy->WaitForLines(4 + kHugeCalls));
  const ProcessResult result = proxy->Stop();
  EXPECT_EQ(result.signal, SIGKILL) << "the proxy ended during the calls";
  EXPECT_THAT(result.err, IsEmpty());
  // Otherwise the writes never had to wait, and the calls went on beside
  // nothing.
  EXPECT_GT(result.out.size(), 3u * static_cast<size_t>(capacity));
  const std::vector<std::string> messages = LogMessages(result.out);
  ASSERT_THAT(messages, SizeIs(4 + kHugeCalls));
  for (int i = 0; i < kHugeCalls; ++i) {
    const std::string& message = messages[4 + i];
    // A line with the id whole would not make a readable failure.
    ASSERT_TRUE(
        message ==
        "AnalyzePlan: client_session=" + HugeCallerSession(i).substr(0, 64) +
            "...[2097152 bytes], proxy_session=" + proxy->session_id())
        << "call " << i << ": " << message.substr(0, 200) << "... ("
        << message.size() << " bytes)";
  }
  EXPECT_EQ(upstream->calls().size(), static_cast<size_t>(kHugeCalls));
}

}  // namespace
}  // namespace tarnwick::test_support
