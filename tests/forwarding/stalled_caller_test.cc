// A caller that stops reading a stream of large replies: the proxy holds
// upstream back with a bounded amount of memory while upstream has more to
// send, and the stream completes, in order and whole, once the caller reads
// again. In process (upstream and proxy counted together), and as the real
// binary, whose own resident memory is what a user sees grow.

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "spark/connect/base.grpc.pb.h"
#include "support/constants.h"
#include "support/forwarding_fixture.h"
#include "support/memory.h"
#include "support/process.h"
#include "support/proxy_binary.h"

namespace tarnwick::test_support {
namespace {

namespace sc = spark::connect;
using std::chrono::steady_clock;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kPayload = 8 * kMiB;
// Far more than the proxy may hold, so that a proxy reading ahead without
// bound would let upstream run to the end.
constexpr int kReplies = 40;
constexpr int kReadFirst = 10;
// The caller's own window: small and fixed, so that what the caller's gRPC
// buffers while it does not read stays out of the figure.
constexpr int kCallerWindow = 64 * 1024;

double MiB(size_t bytes) { return static_cast<double>(bytes) / kMiB; }

std::string Reply(int index) {
  static const std::string payload(kPayload, 'x');
  sc::ExecutePlanResponse reply;
  reply.set_session_id("upstream-session");
  reply.set_response_id("response-" + std::to_string(index));
  reply.mutable_arrow_batch()->set_row_count(index);
  reply.mutable_arrow_batch()->set_data(payload);
  return reply.SerializeAsString();
}

std::unique_ptr<Stub> CallerWithFixedWindow(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kCallerWindow);
  args.SetMaxReceiveMessageSize(-1);
  auto channel =
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                grpc::InsecureChannelCredentials(), args);
  EXPECT_TRUE(channel->WaitForConnected(CallDeadline()))
      << "cannot connect to the proxy";
  return sc::SparkConnectService::NewStub(channel);
}

// What happened while the caller did not read: the replies upstream had
// produced by the end, and the peak of `memory` meanwhile.
struct Stall {
  int produced = 0;
  size_t peak = 0;
};

// Reads kReadFirst replies at full speed, so that the upstream connection's
// windows grow as they would on a busy stream, then stops reading and
// watches `memory` until upstream has produced nothing new for a second (or
// has produced everything); how long that takes decides only how long a
// wrong proxy has to show its growth.
Stall ReadThenStall(grpc::ClientReader<sc::ExecutePlanResponse>& reader,
                    const CallProbe& probe,
                    const std::function<size_t()>& memory) {
  Stall stall;
  sc::ExecutePlanResponse reply;
  for (int i = 0; i < kReadFirst; ++i) {
    EXPECT_TRUE(reader.Read(&reply));
    EXPECT_EQ(reply.response_id(), "response-" + std::to_string(i));
  }
  stall.peak = memory();
  stall.produced = probe.produced();
  auto last_progress = steady_clock::now();
  const auto give_up = last_progress + kWaitLimit;
  while (stall.produced < kReplies && steady_clock::now() < give_up &&
         steady_clock::now() - last_progress < std::chrono::seconds(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stall.peak = std::max(stall.peak, memory());
    if (const int now = probe.produced(); now != stall.produced) {
      stall.produced = now;
      last_progress = steady_clock::now();
    }
  }
  return stall;
}

// Reads the rest once the caller goes on: every reply, in order and whole.
void ReadTheRest(grpc::ClientReader<sc::ExecutePlanResponse>& reader,
                 const CallProbe& probe) {
  sc::ExecutePlanResponse reply;
  int read = kReadFirst;
  while (reader.Read(&reply)) {
    ASSERT_EQ(reply.response_id(), "response-" + std::to_string(read));
    ASSERT_EQ(reply.session_id(), "caller-session");
    ASSERT_EQ(reply.arrow_batch().data().size(), kPayload) << "reply " << read;
    ++read;
  }
  const grpc::Status status = reader.Finish();
  EXPECT_TRUE(status.ok()) << status.error_code() << " "
                           << status.error_message();
  EXPECT_EQ(read, kReplies);
  EXPECT_EQ(probe.produced(), kReplies);
}

std::unique_ptr<grpc::ClientReader<sc::ExecutePlanResponse>> StartStream(
    Stub& stub, grpc::ClientContext& context) {
  // 320 MiB through both hops, also under the sanitizers.
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::minutes(3));
  sc::ExecutePlanRequest request;
  request.set_session_id("caller-session");
  request.set_operation_id("op-1");
  return stub.ExecutePlan(&context, request);
}

UpstreamScript ProducerOnDemand() {
  UpstreamScript script;
  script.generated = kReplies;
  script.generate = Reply;
  return script;
}

class StalledCallerTest : public ForwardingTest {};

TEST_F(StalledCallerTest, ProxyHoldsUpstreamBackWithinBoundThenCompletes) {
  StartWithScripted();
  auto probe = scripted_->Expect(ProducerOnDemand());
  auto stub = CallerWithFixedWindow(proxy_->port());

  const size_t before = AllocatedBytes();
  grpc::ClientContext context;
  auto reader = StartStream(*stub, context);
  const Stall stall = ReadThenStall(*reader, *probe, AllocatedBytes);
  const int produced = stall.produced;
  const size_t growth = stall.peak > before ? stall.peak - before : 0;
  std::cout << "caller stopped after " << kReadFirst
            << " replies: upstream produced " << produced << " of " << kReplies
            << "; allocated grew by " << MiB(growth) << " MiB at most"
            << std::endl;

  // Upstream still has replies to send: it is held back, not finished.
  EXPECT_LT(produced, kReplies);
  // And by no more than what the proxy may let it run ahead: the two
  // replies the proxy holds, the upstream stream's window (32 MiB at most,
  // the ceiling of gRPC's bandwidth probe: 4 replies), and up to 4 that the
  // fake upstream's own gRPC takes in before its writes stop completing
  // (6 to 8 ahead in all were seen, sanitizer builds included).
  constexpr int kMaxAhead = 2 + 4 + 4;
  EXPECT_LE(produced - kReadFirst, kMaxAhead);
  // What the process (upstream and proxy) may hold at most: every reply
  // upstream has produced that the caller has not read, each up to three
  // times at one moment (upstream's bytes while its write is open, their
  // encrypted copy on the way out, and the proxy's decrypted copy), plus
  // the one the caller read last, plus 24 MiB for the connections' own
  // buffers (frames, TLS records; up to 17 MiB was seen with the whole suite
  // running beside it). Twice per reply was exceeded under ThreadSanitizer
  // (66 MiB with two in flight). A proxy that kept more than what passed
  // through it fails this check; one that read ahead without bound, the one
  // above.
  const size_t in_flight = static_cast<size_t>(produced - kReadFirst);
  const size_t bound = (3 * in_flight + 1) * kPayload + 24 * kMiB;
  EXPECT_LE(growth, bound) << "grew by " << MiB(growth) << " MiB, bound "
                           << MiB(bound) << " MiB";
  ReadTheRest(*reader, *probe);
}

// The binary's own resident memory, with upstream in this process: while
// its caller does not read, the proxy holds the reply whose write waits on
// the caller and no second one of that size, and upstream's bytes beyond it
// wait in the stream's HTTP/2 window, which gRPC's bandwidth probe grows to
// 32 MiB at most. So it may grow by two replies (the one waiting, one
// arriving), that window, and 32 MiB for TLS records, read buffers and what
// the allocator keeps while calls run (62 to 71 MiB in all was seen),
// however much upstream still has to send; reading ahead without bound
// would take all 40 replies in.
TEST(StalledCallerBinaryTest, ProxyGrowsByAtMostTwoRepliesAndTheWindow) {
  if (SanitizerBuild()) {
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory and shadow "
                    "pages, so resident memory says nothing of the proxy's";
  }
  if (RerunInPrivateNetwork()) return;
  Workspace workspace;
  auto upstream = ScriptedUpstream::Start(443, workspace.certs());
  ASSERT_NE(upstream, nullptr);
  auto probe = upstream->Expect(ProducerOnDemand());
  auto proxy = ProxyBinary::Start(TARNWICK_BINARY, workspace, kSecretToken);
  ASSERT_NE(proxy, nullptr);
  auto stub = CallerWithFixedWindow(proxy->port());
  const pid_t pid = proxy->pid();
  auto resident = [pid] {
    return static_cast<size_t>(std::max(0L, ResidentKiB(pid))) * 1024;
  };

  const size_t before = resident();
  ASSERT_GT(before, 0u);
  grpc::ClientContext context;
  auto reader = StartStream(*stub, context);
  const Stall stall = ReadThenStall(*reader, *probe, resident);
  const size_t growth = stall.peak > before ? stall.peak - before : 0;
  std::cout << "caller stopped after " << kReadFirst
            << " replies: upstream produced " << stall.produced << " of "
            << kReplies << "; the proxy grew by " << MiB(growth)
            << " MiB at most" << std::endl;
  EXPECT_LT(stall.produced, kReplies);
  const size_t bound = 2 * kPayload + 32 * kMiB + 32 * kMiB;
  EXPECT_LE(growth, bound) << "grew by " << MiB(growth) << " MiB, bound "
                           << MiB(bound) << " MiB";
  ReadTheRest(*reader, *probe);
}

}  // namespace
}  // namespace tarnwick::test_support
