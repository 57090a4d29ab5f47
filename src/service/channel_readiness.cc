#include "service/channel_readiness.h"

#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace tarnwick::service {
namespace {

// How long the watcher blocks in one state-change wait, so that it notices
// its own shutdown.
constexpr std::chrono::milliseconds kWatchSlice(100);

}  // namespace

ChannelReadiness::ChannelReadiness(std::shared_ptr<grpc::Channel> channel,
                                   std::chrono::milliseconds retry_attempt)
    : channel_(std::move(channel)),
      retry_attempt_(retry_attempt),
      watcher_([this] { Watch(); }) {}

ChannelReadiness::~ChannelReadiness() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  watcher_.join();
  AnswerAll(false);
  queue_.Shutdown();
  void* tag;
  bool ok;
  while (queue_.Next(&tag, &ok)) {
  }
}

bool ChannelReadiness::IsReady() const {
  return channel_->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_READY;
}

void ChannelReadiness::WhenReady(Callback done) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.push_back(std::move(done));
  }
  wake_.notify_one();
}

void ChannelReadiness::AnswerAll(bool ready) {
  std::vector<Callback> answered;
  {
    std::lock_guard<std::mutex> lock(mu_);
    answered.swap(waiters_);
  }
  for (Callback& done : answered) done(ready);
}

void ChannelReadiness::Watch() {
  using Clock = std::chrono::steady_clock;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !waiters_.empty(); });
      if (stopping_) return;
    }
    // One round: ask for a connection, then follow the channel until it is
    // READY or the attempt has failed.
    grpc_connectivity_state state = channel_->GetState(/*try_to_connect=*/true);
    const bool retrying = state == GRPC_CHANNEL_TRANSIENT_FAILURE;
    if (retrying) {
      grpc::experimental::ChannelResetConnectionBackoff(channel_.get());
    }
    const Clock::time_point give_up = Clock::now() + retry_attempt_;
    std::optional<bool> outcome;
    while (!outcome.has_value()) {
      if (state == GRPC_CHANNEL_READY) {
        outcome = true;
      } else if (state == GRPC_CHANNEL_SHUTDOWN ||
                 (state == GRPC_CHANNEL_TRANSIENT_FAILURE &&
                  (!retrying || Clock::now() >= give_up))) {
        outcome = false;
      } else {
        Clock::duration wait = kWatchSlice;
        if (retrying) wait = std::min(wait, give_up - Clock::now());
        channel_->NotifyOnStateChange(
            state, std::chrono::system_clock::now() + wait, &queue_, this);
        void* tag;
        bool changed;
        if (!queue_.Next(&tag, &changed)) return;
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (stopping_) return;
        }
        // A connection that went away leaves the channel IDLE: ask again.
        state = channel_->GetState(/*try_to_connect=*/true);
      }
    }
    AnswerAll(*outcome);
  }
}

}  // namespace tarnwick::service
