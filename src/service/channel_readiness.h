#ifndef TARNWICK_SERVICE_CHANNEL_READINESS_H_
#define TARNWICK_SERVICE_CHANNEL_READINESS_H_

#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "service/completion.h"

namespace tarnwick::service {

// Lets calls wait for the upstream channel to connect instead of failing fast
// while it is idle, connecting or reconnecting. A wait ends once the channel
// is READY (true) or once one connection attempt has failed (false).
//
// gRPC's pick-first channel stays in TRANSIENT_FAILURE while it retries, so a
// failed retry is not visible as a state change: a wait that starts in that
// state starts a new attempt at once (the back-off is reset) and counts it as
// failed when the channel is not READY within `retry_attempt`.
//
// Threading: used only on the thread that polls `queue`; the channel's state
// changes arrive there as tags. Lifetime: must outlive its waiters; while
// nobody waits it starts no operation, so the queue may be shut down once
// every waiter is gone (a watch still in flight ends within 100 ms).
class ChannelReadiness final : private Completion {
 public:
  // One call waiting for the channel.
  class Waiter {
   public:
    // OnChannelReady() // The outcome of the wait, from the queue's thread,
    // never from inside Wait().
    virtual void OnChannelReady(bool ready) = 0;

   protected:
    ~Waiter() = default;
  };

  ChannelReadiness(
      std::shared_ptr<grpc::Channel> channel, grpc::CompletionQueue* queue,
      std::chrono::milliseconds retry_attempt = std::chrono::seconds(1));
  ChannelReadiness(const ChannelReadiness&) = delete;
  ChannelReadiness& operator=(const ChannelReadiness&) = delete;

  // Wait() // Returns true when the channel is READY now and false when it
  // is shut down. Otherwise asks for a connection, keeps `waiter` and returns
  // nothing: `waiter` is answered exactly once, unless Forget() comes first.
  [[nodiscard]] std::optional<bool> Wait(Waiter* waiter);

  // Forget() // Drops `waiter`, which is then never answered.
  void Forget(Waiter* waiter);

 private:
  void Complete(bool changed) override;
  // Answers every waiter when `state` decides the round; otherwise watches
  // the channel for the next change.
  void Follow(grpc_connectivity_state state);

  const std::shared_ptr<grpc::Channel> channel_;
  grpc::CompletionQueue* const queue_;
  const std::chrono::milliseconds retry_attempt_;
  std::vector<Waiter*> waiters_;
  // A state-change notification is in flight.
  bool watching_ = false;
  // This round began in TRANSIENT_FAILURE and ends as failed at `give_up_`.
  bool retrying_ = false;
  std::chrono::steady_clock::time_point give_up_;
};

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_CHANNEL_READINESS_H_
