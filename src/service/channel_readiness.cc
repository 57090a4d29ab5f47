#include "service/channel_readiness.h"

#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <utility>

namespace tarnwick::service {
namespace {

// The longest single state-change wait, so that a watch nobody needs any
// more ends soon (the queue's shutdown waits for it).
constexpr std::chrono::milliseconds kWatchSlice(100);

}  // namespace

ChannelReadiness::ChannelReadiness(std::shared_ptr<grpc::Channel> channel,
                                   grpc::CompletionQueue* queue,
                                   std::chrono::milliseconds retry_attempt)
    : channel_(std::move(channel)),
      queue_(queue),
      retry_attempt_(retry_attempt) {}

void ChannelReadiness::Waiter::Answer(grpc::CompletionQueue* queue,
                                      std::optional<bool> answer) {
  answer_ = answer;
  alarm_.Set(queue, gpr_now(GPR_CLOCK_MONOTONIC), tag_);
}

std::optional<bool> ChannelReadiness::Wait(Waiter* waiter, void* tag) {
  const grpc_connectivity_state state =
      channel_->GetState(/*try_to_connect=*/true);
  if (state == GRPC_CHANNEL_READY) return true;
  if (state == GRPC_CHANNEL_SHUTDOWN) return false;
  waiter->tag_ = tag;
  waiter->answer_.reset();
  waiters_.push_back(waiter);
  if (watching_) return std::nullopt;  // it joins the round under way
  retrying_ = state == GRPC_CHANNEL_TRANSIENT_FAILURE;
  if (retrying_) {
    grpc::experimental::ChannelResetConnectionBackoff(channel_.get());
    give_up_ = std::chrono::steady_clock::now() + retry_attempt_;
  }
  watching_ = true;
  channel_->NotifyOnStateChange(state,
                                std::chrono::system_clock::now() + kWatchSlice,
                                queue_, AsTag(this));
  return std::nullopt;
}

void ChannelReadiness::Withdraw(Waiter* waiter) {
  const auto found = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (found == waiters_.end()) return;  // answered already
  waiters_.erase(found);
  waiter->Answer(queue_, std::nullopt);
}

void ChannelReadiness::Complete(bool /*changed*/) {
  watching_ = false;
  // Every waiter has withdrawn: nothing to follow, and no call to connect
  // for. Only a waiting call may start a connection.
  if (waiters_.empty()) return;
  // A connection that went away leaves the channel IDLE: ask again.
  Follow(channel_->GetState(/*try_to_connect=*/true));
}

void ChannelReadiness::Follow(grpc_connectivity_state state) {
  const auto now = std::chrono::steady_clock::now();
  std::optional<bool> outcome;
  if (state == GRPC_CHANNEL_READY) {
    outcome = true;
  } else if (state == GRPC_CHANNEL_SHUTDOWN ||
             (state == GRPC_CHANNEL_TRANSIENT_FAILURE && !retrying_) ||
             (retrying_ && now >= give_up_)) {
    // Once the attempt's time is up, whatever the state: a channel still
    // connecting would otherwise be watched with no time left, again and
    // again.
    outcome = false;
  }
  if (outcome.has_value()) {
    std::vector<Waiter*> answered;
    answered.swap(waiters_);
    for (Waiter* waiter : answered) waiter->Answer(queue_, outcome);
    return;
  }
  if (waiters_.empty()) return;
  std::chrono::steady_clock::duration wait = kWatchSlice;
  if (retrying_) wait = std::min(wait, give_up_ - now);
  watching_ = true;
  channel_->NotifyOnStateChange(
      state,
      std::chrono::system_clock::now() +
          std::chrono::duration_cast<std::chrono::system_clock::duration>(wait),
      queue_, AsTag(this));
}

}  // namespace tarnwick::service
