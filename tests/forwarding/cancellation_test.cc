// Callers that give up at any moment, and a proxy torn down while calls are
// still ending: no crash, no reactor left behind, every upstream call ends.
// These run under AddressSanitizer and ThreadSanitizer too, where the races
// they provoke show.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/captured_log.h"
#include "support/constants.h"
#include "support/forwarding_fixture.h"
#include "support/http2_client.h"
#include "support/in_process_proxy.h"
#include "support/raw_upstream.h"
#include "support/scripted_upstream.h"
#include "support/test_certs.h"
#include "support/waiting.h"

namespace tarnwick::test_support {
namespace {

namespace sc = spark::connect;

// A reply every method's response type decodes: only its session_id.
std::string ReplyBytes() {
  sc::ConfigResponse reply;
  reply.set_session_id("upstream-session");
  return reply.SerializeAsString();
}

// A streamed reply.
std::string StreamReply(int i) {
  sc::ExecutePlanResponse reply;
  reply.set_response_id("r-" + std::to_string(i));
  return reply.SerializeAsString();
}

// How upstream answers, spread over the moments a caller may leave at.
UpstreamScript Script(int kind) {
  UpstreamScript script;
  switch (kind % 3) {
    case 0:  // no head until cancelled
      script.hang = true;
      break;
    case 1:  // head and one reply, then nothing until cancelled
      script.head_first = true;
      script.replies = {ReplyBytes()};
      script.hang = true;
      break;
    default:  // a whole answer
      script.replies = {ReplyBytes()};
      script.status = grpc::Status::OK;
      break;
  }
  return script;
}

class CancellationTest : public ForwardingTest {
 protected:
  void SetUp() override { StartWithScripted(); }

  // Destroys the proxy, failing the test when that does not return within
  // the wait limit (a reactor that never ends holds the teardown up).
  void TearDownProxy() {
    auto torn_down = std::async(std::launch::async, [this] { proxy_.reset(); });
    ASSERT_EQ(torn_down.wait_for(kWaitLimit), std::future_status::ready)
        << "the proxy's teardown waits for a call that never ends";
  }
};

// One call of `method` that the caller cancels after `wait`.
void CallAndCancel(Stub& stub, bool stream, std::chrono::microseconds wait) {
  grpc::ClientContext context;
  context.set_deadline(CallDeadline());
  std::thread canceller([&context, wait] {
    std::this_thread::sleep_for(wait);
    context.TryCancel();
  });
  if (stream) {
    sc::ExecutePlanRequest request;
    request.set_session_id("caller");
    auto reader = stub.ExecutePlan(&context, request);
    sc::ExecutePlanResponse reply;
    while (reader->Read(&reply)) {
    }
    reader->Finish().IgnoreError();
  } else {
    sc::ConfigRequest request;
    request.set_session_id("caller");
    sc::ConfigResponse reply;
    stub.Config(&context, request, &reply).IgnoreError();
  }
  canceller.join();
}

// Callers cancel at random moments around upstream's response head, on a
// few connections at once. The moments are random; what is checked is not:
// every upstream call that began has ended, the proxy still serves, and its
// teardown finds no reactor left.
TEST_F(CancellationTest, CallersCancellingAtAnyMomentLeaveNothingBehind) {
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 25;
  std::vector<std::shared_ptr<CallProbe>> probes;
  for (int i = 0; i < kThreads * kCallsPerThread; ++i) {
    probes.push_back(scripted_->Expect(Script(i)));
  }
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([this, t] {
      auto stub = proxy_->NewStub();
      std::mt19937 random(static_cast<unsigned>(t));
      std::uniform_int_distribution<int> wait_us(0, 3000);
      for (int i = 0; i < kCallsPerThread; ++i) {
        CallAndCancel(*stub, (i + t) % 2 == 0,
                      std::chrono::microseconds(wait_us(random)));
      }
    });
  }
  for (std::thread& caller : callers) caller.join();

  // Scripts go to calls in their order of arrival: the first `arrived`
  // probes belong to calls that reached upstream.
  const int arrived = scripted_->calls();
  std::cout << arrived << " of " << probes.size()
            << " cancelled calls reached upstream" << std::endl;
  for (int i = 0; i < arrived; ++i) {
    EXPECT_TRUE(probes[i]->done.WaitFor(kWaitLimit))
        << "upstream call " << i << " never ended";
  }

  // Still serving. A call given up on its way upstream may reach upstream
  // only now, one per caller at most, and take a script: enough whole
  // answers for those and for this call.
  scripted_->DropUnused();
  for (int i = 0; i <= kThreads; ++i) scripted_->Expect(Script(2));
  grpc::ClientContext context;
  context.set_deadline(CallDeadline());
  sc::ConfigRequest request;
  sc::ConfigResponse reply;
  const grpc::Status status =
      proxy_->NewStub()->Config(&context, request, &reply);
  EXPECT_TRUE(status.ok()) << status.error_code() << " "
                           << status.error_message();
  TearDownProxy();
}

// The proxy is torn down while calls are open on both sides and while the
// upstream halves of calls whose callers left are still ending.
TEST_F(CancellationTest, TeardownWhileUpstreamHalvesAreEnding) {
  constexpr int kCalls = 40;
  std::vector<std::shared_ptr<CallProbe>> probes;
  for (int i = 0; i < kCalls; ++i) {
    probes.push_back(scripted_->Expect(Script(i % 2)));  // both hang
  }
  auto channel = proxy_->NewChannel();
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    contexts.back()->set_deadline(CallDeadline());
    callers.emplace_back([&channel, context = contexts.back().get(), i] {
      auto stub = spark::connect::SparkConnectService::NewStub(channel);
      sc::ExecutePlanRequest request;
      auto reader = stub->ExecutePlan(context, request);
      sc::ExecutePlanResponse reply;
      while (reader->Read(&reply)) {
      }
      reader->Finish().IgnoreError();
      (void)i;
    });
  }
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(probes[i]->requests_done.WaitFor(kWaitLimit)) << i;
  }
  // Half the callers leave; their upstream halves end on gRPC's threads
  // while the proxy goes away.
  for (int i = 0; i < kCalls; i += 2) contexts[i]->TryCancel();
  TearDownProxy();
  for (std::thread& caller : callers) caller.join();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_TRUE(probes[i]->done.WaitFor(kWaitLimit))
        << "upstream call " << i << " never ended";
  }
}

// The proxy torn down with calls in every state a call can be in, in front
// of an upstream that answers by hand. The teardown returns, and every
// caller gets a status (a raw caller: its stream ends or is reset, or the
// connection goes); the sanitizer builds check for crashes and leaks.
class TeardownTest : public ForwardingTest {
 protected:
  void TearDown() override {
    ForwardingTest::TearDown();
    upstream_.reset();
  }

  void StartWithRaw() {
    InitProcess();
    upstream_ = RawUpstream::Start(Certificates());
    ASSERT_NE(upstream_, nullptr);
    proxy_ = InProcessProxy::Start(upstream_->port());
    ASSERT_NE(proxy_, nullptr);
  }

  // Destroys the proxy, failing the test when that takes 10 s or more. A
  // teardown takes milliseconds, sanitizer builds included; what the bound
  // is there to catch is one that waits for something upstream, such as a
  // connection attempt, which gRPC gives up only after 20 s.
  void TearDownProxy() {
    auto torn_down = std::async(std::launch::async, [this] { proxy_.reset(); });
    ASSERT_EQ(torn_down.wait_for(std::chrono::seconds(10)),
              std::future_status::ready)
        << "the proxy's teardown waits for something upstream";
  }

  // Waits until upstream has a stream on `method` that satisfies `ready`.
  bool WaitForStream(const std::string& method,
                     const std::function<bool(const RawStream&)>& ready) {
    const std::string path = kServicePrefix + method;
    return upstream_->WaitFor([&](const std::vector<RawStream>& streams) {
      for (const RawStream& stream : streams) {
        if (stream.path == path && ready(stream)) return true;
      }
      return false;
    });
  }

  std::unique_ptr<RawUpstream> upstream_;
};

// A call through the typed stub whose status is awaited later.
using PendingCall = std::future<grpc::Status>;

// An upload of `messages` copies of `data`, half-closed when `end`.
PendingCall Upload(Stub& stub, grpc::ClientContext& context, int messages,
                   const std::string& data, bool end) {
  return std::async(std::launch::async, [&stub, &context, messages, data, end] {
    sc::AddArtifactsResponse reply;
    auto writer = stub.AddArtifacts(&context, &reply);
    sc::AddArtifactsRequest message;
    message.mutable_artifact_chunk()->set_data(data);
    for (int i = 0; i < messages; ++i) writer->Write(message);
    if (end) writer->WritesDone();
    return writer->Finish();
  });
}

TEST_F(TeardownTest, TeardownWithCallsInEveryState) {
  StartWithRaw();
  if (HasFatalFailure()) return;
  upstream_->Answer(kServicePrefix + "Config", RawReply::Nothing());
  upstream_->Answer(kServicePrefix + "ExecutePlan",
                    RawReply::Open({StreamReply(0), StreamReply(1)}));
  upstream_->WithholdWindow(kServicePrefix + "AddArtifacts");
  auto stub = proxy_->NewStub();
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  const auto context = [&contexts] {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    contexts.back()->set_deadline(CallDeadline());
    return contexts.back().get();
  };
  std::vector<std::pair<std::string, PendingCall>> calls;

  // Being read: headers alone, and a whole message without the half-close.
  auto raw = Http2Client::Open(proxy_->port());
  ASSERT_NE(raw, nullptr);
  ASSERT_TRUE(raw->StartCall(1, kServicePrefix + "Config"));
  sc::ExecutePlanRequest request;
  request.set_session_id("caller");
  ASSERT_TRUE(raw->StartCall(3, kServicePrefix + "ExecutePlan"));
  ASSERT_TRUE(raw->SendData(3, http2::GrpcFrame(request.SerializeAsString()),
                            /*end=*/false));
  ASSERT_TRUE(raw->Ping());

  // Forwarded, upstream's head not come.
  calls.emplace_back("Config waiting for upstream's head",
                     std::async(std::launch::async, [&stub, c = context()] {
                       sc::ConfigResponse reply;
                       return stub->Config(c, sc::ConfigRequest(), &reply);
                     }));
  ASSERT_TRUE(WaitForStream(
      "Config", [](const RawStream& stream) { return stream.ended; }));

  // Mid-stream: two replies read, upstream sends no more.
  Event two_read;
  calls.emplace_back("ExecutePlan mid-stream",
                     std::async(std::launch::async,
                                [&stub, &two_read, &request, c = context()] {
                                  auto reader = stub->ExecutePlan(c, request);
                                  sc::ExecutePlanResponse reply;
                                  int read = 0;
                                  while (reader->Read(&reply)) {
                                    if (++read == 2) two_read.Notify();
                                  }
                                  return reader->Finish();
                                }));
  ASSERT_TRUE(two_read.WaitFor(kWaitLimit));

  // An upload being collected, and one being written upstream, held by
  // upstream's shut window.
  const size_t mark = CapturedLog::Get().Mark();
  calls.emplace_back("upload being collected",
                     Upload(*stub, *context(), 3, "chunk", /*end=*/false));
  ASSERT_TRUE(CapturedLog::Get().WaitForLines(mark, 1));
  calls.emplace_back(
      "upload being written upstream",
      Upload(*stub, *context(), 2, std::string(1 << 20, 'u'), /*end=*/true));
  ASSERT_TRUE(WaitForStream("AddArtifacts", [](const RawStream& stream) {
    return !stream.body.empty();
  }));

  TearDownProxy();
  for (auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    ASSERT_EQ(call.wait_for(kWaitLimit), std::future_status::ready)
        << "no status";
    EXPECT_FALSE(call.get().ok());
  }
  for (const uint32_t stream : {1u, 3u}) {
    SCOPED_TRACE("raw stream " + std::to_string(stream));
    const Http2Client::StreamOutcome outcome = raw->ReadStream(stream);
    EXPECT_FALSE(outcome.timed_out) << "the stream stayed open";
  }
}

// Calls that wait for the upstream channel to connect, the attempt hanging
// in its TLS handshake, when the proxy is torn down.
TEST_F(TeardownTest, TeardownWhileCallsWaitForTheUpstreamChannel) {
  StartWithRaw();
  if (HasFatalFailure()) return;
  upstream_->StallNewConnections();
  // Once the proxy has closed the connection upstream went away on, its
  // channel has seen the GOAWAY: the next call waits for a new connection.
  upstream_->GoAwayConnections();
  ASSERT_TRUE(upstream_->WaitForConnectionsClosed());

  auto stub = proxy_->NewStub();
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  for (int i = 0; i < 3; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    contexts.back()->set_deadline(CallDeadline());
  }
  const size_t mark = CapturedLog::Get().Mark();
  std::vector<PendingCall> calls;
  calls.push_back(std::async(std::launch::async, [&] {
    sc::ConfigResponse reply;
    return stub->Config(contexts[0].get(), sc::ConfigRequest(), &reply);
  }));
  calls.push_back(std::async(std::launch::async, [&] {
    auto reader =
        stub->ExecutePlan(contexts[1].get(), sc::ExecutePlanRequest());
    sc::ExecutePlanResponse reply;
    while (reader->Read(&reply)) {
    }
    return reader->Finish();
  }));
  calls.push_back(Upload(*stub, *contexts[2], 1, "chunk", /*end=*/true));
  // Each call logs as it goes upstream (an upload as it starts), and the
  // channel's attempt is under way.
  ASSERT_TRUE(CapturedLog::Get().WaitForLines(mark, 3));
  ASSERT_TRUE(upstream_->WaitForStalled());

  TearDownProxy();
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(calls[i].wait_for(kWaitLimit), std::future_status::ready)
        << "no status";
    EXPECT_FALSE(calls[i].get().ok());
  }
}

}  // namespace
}  // namespace tarnwick::test_support
