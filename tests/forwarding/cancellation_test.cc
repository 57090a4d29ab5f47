// Callers that give up at any moment, and a proxy torn down while calls are
// still ending: no crash, no reactor left behind, every upstream call ends.
// These run under AddressSanitizer and ThreadSanitizer too, where the races
// they provoke show.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/constants.h"
#include "support/forwarding_fixture.h"
#include "support/in_process_proxy.h"
#include "support/scripted_upstream.h"

namespace tarnwick::test_support {
namespace {

namespace sc = spark::connect;

// A reply every method's response type decodes: only its session_id.
std::string ReplyBytes() {
  sc::ConfigResponse reply;
  reply.set_session_id("upstream-session");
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

}  // namespace
}  // namespace tarnwick::test_support
