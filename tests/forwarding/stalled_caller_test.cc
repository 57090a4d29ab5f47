// A caller that stops reading a stream of large replies: the proxy holds
// upstream back with a bounded amount of memory while upstream has more to
// send, and the stream completes, in order and whole, once the caller reads
// again.

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "spark/connect/base.grpc.pb.h"
#include "support/constants.h"
#include "support/forwarding_fixture.h"
#include "support/memory.h"

namespace tarnwick::test_support {
namespace {

namespace sc = spark::connect;
using std::chrono::steady_clock;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kPayload = 8 * kMiB;
// More than the caller reads first and the proxy may let upstream run ahead
// of it together (kReadFirst + kMaxAhead, 20), so that a proxy reading
// ahead without bound would let upstream run to the end.
constexpr int kReplies = 28;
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

class StalledCallerTest : public ForwardingTest {};

TEST_F(StalledCallerTest, ProxyHoldsUpstreamBackWithinBoundThenCompletes) {
  StartWithScripted();
  UpstreamScript script;
  script.generated = kReplies;
  script.generate = Reply;
  auto probe = scripted_->Expect(script);
  auto stub = CallerWithFixedWindow(proxy_->port());

  const size_t before = AllocatedBytes();
  grpc::ClientContext context;
  // 224 MiB through both hops, also under the sanitizers.
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::minutes(3));
  sc::ExecutePlanRequest request;
  request.set_session_id("caller-session");
  request.set_operation_id("op-1");
  auto reader = stub->ExecutePlan(&context, request);
  sc::ExecutePlanResponse reply;
  // Read at full speed first, so that the upstream connection's windows
  // grow as they would on a busy stream.
  for (int i = 0; i < kReadFirst; ++i) {
    ASSERT_TRUE(reader->Read(&reply));
    ASSERT_EQ(reply.response_id(), "response-" + std::to_string(i));
  }

  // The caller now stops. Watch the process's memory until upstream has
  // produced nothing new for a second (or has produced everything); how long
  // that takes decides only how long a wrong proxy has to show its growth.
  size_t peak = AllocatedBytes();
  int produced = probe->produced();
  auto last_progress = steady_clock::now();
  const auto give_up = last_progress + kWaitLimit;
  while (produced < kReplies && steady_clock::now() < give_up &&
         steady_clock::now() - last_progress < std::chrono::seconds(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    peak = std::max(peak, AllocatedBytes());
    if (const int now = probe->produced(); now != produced) {
      produced = now;
      last_progress = steady_clock::now();
    }
  }
  const size_t growth = peak > before ? peak - before : 0;
  std::cout << "caller stopped after " << kReadFirst
            << " replies: upstream produced " << produced << " of " << kReplies
            << "; allocated grew by " << MiB(growth) << " MiB at most"
            << std::endl;

  // Upstream still has replies to send: it is held back, not finished.
  EXPECT_LT(produced, kReplies);
  // And by no more than what the proxy may let it run ahead: the replies
  // the proxy holds (two at most; one, for replies this large), the upstream
  // stream's window (32 MiB at most,
  // the ceiling of gRPC's bandwidth probe: 4 replies), and up to 4 that the
  // fake upstream's own gRPC takes in before its writes stop completing
  // (6 to 8 ahead in all were seen, sanitizer builds included).
  constexpr int kMaxAhead = 2 + 4 + 4;
  static_assert(kReplies > kReadFirst + kMaxAhead);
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

  int read = kReadFirst;
  while (reader->Read(&reply)) {
    ASSERT_EQ(reply.response_id(), "response-" + std::to_string(read));
    ASSERT_EQ(reply.session_id(), "caller-session");
    ASSERT_EQ(reply.arrow_batch().data().size(), kPayload) << "reply " << read;
    ++read;
  }
  const grpc::Status status = reader->Finish();
  EXPECT_TRUE(status.ok()) << status.error_code() << " "
                           << status.error_message();
  EXPECT_EQ(read, kReplies);
  EXPECT_EQ(probe->produced(), kReplies);
}

}  // namespace
}  // namespace tarnwick::test_support
