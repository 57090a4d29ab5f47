// A huge unary reply beside many small calls: the proxy's one event thread
// must not stall while it goes through. A test binary of its own, run alone:
// it takes close to 2 GiB and several cores, and beside other tests its
// timed small calls measure the machine's load as much as the proxy.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "spark/connect/base.grpc.pb.h"
#include "support/constants.h"
#include "support/fake_upstream.h"
#include "support/forwarding_fixture.h"
#include "support/memory.h"
#include "support/raw_call.h"
#include "support/waiting.h"

namespace tarnwick::test_support {
namespace {

namespace sc = spark::connect;

class HugeReplyTest : public ForwardingTest {};

// One event thread runs every call; work of seconds on it, such as decoding
// or encoding a huge message, would stall all other calls. While one ~200 MiB
// reply goes through the proxy, small calls run one after another, from
// before its reply leaves upstream until after the caller has it whole.
//
// The reply is 21 million short file names: a message that takes the proxy
// as long to decode and encode as any of its size can (about 2 s in an
// optimised build, against 0.5 s for one 200 MiB string), while its bytes
// hold up the shared upstream connection no longer than any other 200 MiB.
// Small calls beside the transfer do wait behind those bytes: up to 0.5 s
// was measured on an 8-CPU machine. The bound sits between the two: 20 times
// the median of warm-up calls just measured, which follows a slow build or a
// busy machine, plus a floor of 1 s for that wait and for scheduling noise.
TEST_F(HugeReplyTest, StallsNoOtherCall) {
  // The proxy's work on millions of fields takes minutes under the
  // sanitizers' allocators, and their memory several times over.
  if (SanitizerBuild()) GTEST_SKIP() << "too slow under sanitizers";
  StartWithFake();
  constexpr size_t kFileNameBytes = 8;
  constexpr size_t kFiles = (size_t{200} << 20) / (kFileNameBytes + 2);
  constexpr int kWarmUpCalls = 20;
  constexpr int kMinCalls = 100;
  constexpr auto kFloor = std::chrono::seconds(1);
  using Clock = std::chrono::steady_clock;

  // Built before the call, so that upstream answers at once.
  auto huge = std::make_shared<sc::AnalyzePlanResponse>();
  auto* files = huge->mutable_input_files()->mutable_files();
  files->Reserve(static_cast<int>(kFiles));
  for (size_t i = 0; i < kFiles; ++i) {
    files->Add(std::string(kFileNameBytes, 'a' + static_cast<char>(i % 26)));
  }
  auto asked = std::make_shared<Event>();  // upstream has the huge call
  FakeUpstreamHandlers handlers;
  handlers.analyze_plan = [huge, asked](grpc::CallbackServerContext&,
                                        const sc::AnalyzePlanRequest& request,
                                        sc::AnalyzePlanResponse& reply) {
    // The proxy replaces the session id: the client type tells the calls.
    if (request.client_type() == "huge") {
      reply.Swap(huge.get());
      asked->Notify();
    }
    reply.set_session_id(request.session_id());
    return grpc::Status::OK;
  };
  fake_->SetHandlers(std::move(handlers));

  // Its own connection to the proxy, as another client would have.
  auto small_stub = proxy_->NewStub();
  const auto small_call = [&small_stub] {
    grpc::ClientContext context;
    context.set_deadline(CallDeadline());
    sc::AnalyzePlanRequest request;
    request.set_session_id("small");
    sc::AnalyzePlanResponse reply;
    const Clock::time_point start = Clock::now();
    const grpc::Status status =
        small_stub->AnalyzePlan(&context, request, &reply);
    const Clock::duration took = Clock::now() - start;
    EXPECT_TRUE(status.ok())
        << status.error_code() << " " << status.error_message();
    EXPECT_EQ(reply.session_id(), "small");
    return took;
  };
  std::vector<Clock::duration> warm_up;
  for (int i = 0; i < kWarmUpCalls; ++i) warm_up.push_back(small_call());
  std::sort(warm_up.begin(), warm_up.end());
  const Clock::duration median = warm_up[kWarmUpCalls / 2];
  const Clock::duration bound = 20 * median + kFloor;

  // Taken as bytes, so that the caller's own decoding of the reply comes
  // after the small calls instead of competing with them.
  sc::AnalyzePlanRequest huge_request;
  huge_request.set_session_id("huge");
  huge_request.set_client_type("huge");
  auto huge_channel = proxy_->NewChannel();
  std::future<RawOutcome> huge_call =
      std::async(std::launch::async, [&huge_channel, &huge_request] {
        return RunRawCall(*huge_channel, kServicePrefix + "AnalyzePlan",
                          {huge_request.SerializeAsString()});
      });
  EXPECT_TRUE(asked->WaitFor(kWaitLimit)) << "upstream never got the call";

  int calls = 0;
  int over = 0;
  Clock::duration slowest{};
  while (calls < kMinCalls || huge_call.wait_for(std::chrono::seconds(0)) !=
                                  std::future_status::ready) {
    const Clock::duration took = small_call();
    ++calls;
    slowest = std::max(slowest, took);
    if (took > bound) ++over;
  }
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  std::cout << calls << " small calls beside the huge reply: median before "
            << ms(median) << " ms, slowest " << ms(slowest) << " ms, bound "
            << ms(bound) << " ms" << std::endl;
  EXPECT_EQ(over, 0) << over << " of " << calls << " small calls took over "
                     << ms(bound) << " ms, the slowest " << ms(slowest)
                     << " ms";

  const RawOutcome outcome = huge_call.get();
  ASSERT_TRUE(outcome.finished);
  ASSERT_TRUE(outcome.status.ok())
      << outcome.status.error_code() << " " << outcome.status.error_message();
  ASSERT_EQ(outcome.replies.size(), 1u);
  sc::AnalyzePlanResponse reply;
  ASSERT_TRUE(reply.ParseFromString(outcome.replies[0]));
  EXPECT_EQ(reply.session_id(), "huge");
  ASSERT_EQ(static_cast<size_t>(reply.input_files().files_size()), kFiles);
  for (size_t i = 0; i < kFiles; i += kFiles / 97) {
    EXPECT_EQ(reply.input_files().files(static_cast<int>(i)),
              std::string(kFileNameBytes, 'a' + static_cast<char>(i % 26)));
  }
}

}  // namespace
}  // namespace tarnwick::test_support

namespace tarnwick::test_support {
namespace {

// A caller that goes while its large reply (one a worker relays) is on its
// way: its call ends, the worker is told to give up, and the proxy serves on.
// Repeated, so that the cancel meets the reply at different points: before,
// during and after the worker's relay.
TEST_F(HugeReplyTest, CallerLeavingDuringALargeRelay) {
  StartWithFake();
  // Over the 4 MiB a reply is relayed inline, in 600 thousand fields.
  constexpr size_t kFiles = 600'000;
  auto large = std::make_shared<sc::AnalyzePlanResponse>();
  for (size_t i = 0; i < kFiles; ++i) {
    large->mutable_input_files()->add_files("file-" + std::to_string(i % 10));
  }
  ASSERT_GT(large->ByteSizeLong(), size_t{4} << 20);
  constexpr int kRounds = 10;
  // Round i's call has reached upstream.
  auto asked = std::make_shared<std::vector<Event>>(kRounds);
  auto round_asked = std::make_shared<std::atomic<int>>(0);
  FakeUpstreamHandlers handlers;
  handlers.analyze_plan = [large, asked, round_asked](
                              grpc::CallbackServerContext&,
                              const sc::AnalyzePlanRequest& request,
                              sc::AnalyzePlanResponse& reply) {
    if (request.client_type() == "large") {
      reply = *large;
      (*asked)[round_asked->fetch_add(1)].Notify();
    }
    reply.set_session_id(request.session_id());
    return grpc::Status::OK;
  };
  fake_->SetHandlers(std::move(handlers));
  auto stub = proxy_->NewStub();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    grpc::ClientContext context;
    context.set_deadline(CallDeadline());
    sc::AnalyzePlanRequest request;
    request.set_session_id("large");
    request.set_client_type("large");
    sc::AnalyzePlanResponse reply;
    Event ended;
    grpc::Status status;
    stub->async()->AnalyzePlan(&context, &request, &reply, [&](grpc::Status s) {
      status = std::move(s);
      ended.Notify();
    });
    // Cancelled once upstream has been asked, at a later point each round.
    ASSERT_TRUE((*asked)[round].WaitFor(kWaitLimit)) << "upstream never asked";
    for (int spin = 0; spin < round * 1000; ++spin) {
      if (ended.HasHappened()) break;
      std::this_thread::yield();
    }
    context.TryCancel();
    ASSERT_TRUE(ended.WaitFor(kWaitLimit)) << "the call never ended";
    EXPECT_TRUE(status.ok() ||
                status.error_code() == grpc::StatusCode::CANCELLED)
        << status.error_code() << " " << status.error_message();
  }
  // The proxy serves on.
  grpc::ClientContext context;
  context.set_deadline(CallDeadline());
  sc::AnalyzePlanRequest request;
  request.set_session_id("small");
  sc::AnalyzePlanResponse reply;
  const grpc::Status status = stub->AnalyzePlan(&context, request, &reply);
  ASSERT_TRUE(status.ok()) << status.error_code() << " "
                           << status.error_message();
  EXPECT_EQ(reply.session_id(), "small");
}

}  // namespace
}  // namespace tarnwick::test_support
