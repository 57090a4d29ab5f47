// The wait for the upstream channel answers each waiter as a tag on the
// queue, a withdrawn one too: a call is freed only once that tag is back, so
// an answer can never reach a call that is gone.

#include "service/channel_readiness.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "support/process.h"

namespace tarnwick::service {
namespace {

using test_support::RerunInPrivateNetwork;

// Polls `queue` until every tag of `tags` has come back, in whatever order,
// running the readiness's own watch tags on the way; false when they have
// not all come back within 30 s.
bool AwaitTags(grpc::CompletionQueue& queue, std::set<void*> tags) {
  const auto give_up =
      std::chrono::system_clock::now() + std::chrono::seconds(30);
  void* got;
  bool ok;
  while (!tags.empty() && queue.AsyncNext(&got, &ok, give_up) ==
                              grpc::CompletionQueue::GOT_EVENT) {
    if (tags.erase(got) == 0) static_cast<Completion*>(got)->Complete(ok);
  }
  return tags.empty();
}

void Drain(grpc::CompletionQueue& queue) {
  queue.Shutdown();
  void* got;
  bool ok;
  while (queue.Next(&got, &ok)) {
    // Only the readiness's watches can be left; it is idle, so they end.
    static_cast<Completion*>(got)->Complete(ok);
  }
}

TEST(ChannelReadinessTest, AnswersAndWithdrawalsComeBackThroughTheQueue) {
  if (RerunInPrivateNetwork()) return;
  // Nothing listens in this namespace: every connection attempt is refused.
  const auto channel =
      grpc::CreateChannel("127.0.0.1:9", grpc::InsecureChannelCredentials());
  grpc::CompletionQueue queue;
  {
    ChannelReadiness readiness(channel, &queue);
    ChannelReadiness::Waiter answered;
    ChannelReadiness::Waiter withdrawn;
    int answered_tag = 0;
    int withdrawn_tag = 0;
    ASSERT_EQ(readiness.Wait(&answered, &answered_tag), std::nullopt);
    ASSERT_EQ(readiness.Wait(&withdrawn, &withdrawn_tag), std::nullopt);

    readiness.Withdraw(&withdrawn);
    ASSERT_TRUE(AwaitTags(queue, {&withdrawn_tag, &answered_tag}));
    EXPECT_EQ(withdrawn.answer(), std::nullopt);
    // The refused attempt decides the round of a wait begun while idle.
    EXPECT_EQ(answered.answer(), std::optional<bool>(false));

    // Withdrawing a wait already answered sends nothing more.
    readiness.Withdraw(&answered);
    Drain(queue);
  }
}

// Waits on a queue of its own until `channel` is in `state`; false when it
// is not within 30 s.
bool AwaitState(grpc::Channel& channel, grpc_connectivity_state state) {
  const auto give_up =
      std::chrono::system_clock::now() + std::chrono::seconds(30);
  grpc::CompletionQueue watch;
  int watch_tag = 0;
  grpc_connectivity_state now = channel.GetState(/*try_to_connect=*/false);
  bool changed = true;
  while (now != state && changed) {
    channel.NotifyOnStateChange(now, give_up, &watch, &watch_tag);
    void* tag;
    watch.Next(&tag, &changed);
    now = channel.GetState(/*try_to_connect=*/false);
  }
  watch.Shutdown();
  void* tag;
  bool ok;
  while (watch.Next(&tag, &ok)) {
  }
  return now == state;
}

// Only a call that waits may start a connection. Here the one waiter has
// withdrawn before its round's watch came back, and the channel has
// meanwhile connected, lost its connection and gone IDLE: the watch, coming
// back to nobody, must leave it so, or the proxy would connect upstream with
// no call to make.
TEST(ChannelReadinessTest, NoConnectionIsStartedOnceNobodyWaits) {
  int port = 0;
  grpc::CallbackGenericService no_methods;
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&no_methods);
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                           &port);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  const auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                           grpc::InsecureChannelCredentials());
  grpc::CompletionQueue queue;
  {
    ChannelReadiness readiness(channel, &queue);
    ChannelReadiness::Waiter withdrawn;
    int withdrawn_tag = 0;
    // The round's watch is in flight from here on; the queue is not polled
    // until the channel is IDLE again, so that it is taken in only then.
    ASSERT_EQ(readiness.Wait(&withdrawn, &withdrawn_tag), std::nullopt);
    readiness.Withdraw(&withdrawn);
    ASSERT_TRUE(AwaitState(*channel, GRPC_CHANNEL_READY));
    // The connection goes away: the channel goes IDLE, and stays so unless
    // someone asks it to connect.
    server->Shutdown(std::chrono::system_clock::now());
    ASSERT_TRUE(AwaitState(*channel, GRPC_CHANNEL_IDLE));

    ASSERT_TRUE(AwaitTags(queue, {&withdrawn_tag}));
    Drain(queue);  // and the watch, which fired when the channel left IDLE
  }
  // A connection attempt would leave IDLE at once (and fail: nothing
  // listens any more). Nothing changes here, so this bound is only how long
  // a wrong attempt is given to show.
  grpc::CompletionQueue watch;
  int watch_tag = 0;
  channel->NotifyOnStateChange(
      GRPC_CHANNEL_IDLE,
      std::chrono::system_clock::now() + std::chrono::seconds(2), &watch,
      &watch_tag);
  void* tag;
  bool changed = false;
  ASSERT_TRUE(watch.Next(&tag, &changed));
  EXPECT_FALSE(changed) << "the channel was asked to connect: now "
                        << channel->GetState(/*try_to_connect=*/false);
  watch.Shutdown();
  while (watch.Next(&tag, &changed)) {
  }
}

}  // namespace
}  // namespace tarnwick::service
