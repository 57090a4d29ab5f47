// The wait for the upstream channel answers each waiter as a tag on the
// queue, a withdrawn one too: a call is freed only once that tag is back, so
// an answer can never reach a call that is gone.

#include "service/channel_readiness.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>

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

}  // namespace
}  // namespace tarnwick::service
