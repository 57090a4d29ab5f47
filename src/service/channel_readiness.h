#ifndef TARNWICK_SERVICE_CHANNEL_READINESS_H_
#define TARNWICK_SERVICE_CHANNEL_READINESS_H_

#include <grpcpp/alarm.h>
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
// Every answer arrives as a tag on `queue`, like any other event of a call:
// each waiter holds an alarm that is set to fire at once when the wait ends.
//
// Only a wait asks the channel to connect: while nobody waits it starts no
// connection, whatever the channel's state.
//
// Threading: used only on the thread that polls `queue`; the channel's state
// changes arrive there as tags. Lifetime: must outlive its waiters; while
// nobody waits it starts no operation, so the queue may be shut down once
// every waiter is gone (a watch still in flight ends within 100 ms).
class ChannelReadiness final : private Completion {
 public:
  // One call's wait for the channel. Its tag comes back exactly once for
  // every wait Wait() did not answer at once, whether the wait was answered
  // or withdrawn; its owner must not free it before.
  class Waiter {
   public:
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // answer() // Once the tag is back: whether the channel became READY,
    // or nothing when the wait was withdrawn.
    std::optional<bool> answer() const { return answer_; }

   private:
    friend class ChannelReadiness;
    void Answer(grpc::CompletionQueue* queue, std::optional<bool> answer);

    grpc::Alarm alarm_;
    void* tag_ = nullptr;
    std::optional<bool> answer_;
  };

  ChannelReadiness(
      std::shared_ptr<grpc::Channel> channel, grpc::CompletionQueue* queue,
      std::chrono::milliseconds retry_attempt = std::chrono::seconds(1));
  ChannelReadiness(const ChannelReadiness&) = delete;
  ChannelReadiness& operator=(const ChannelReadiness&) = delete;

  // Wait() // Returns true when the channel is READY now and false when it
  // is shut down. Otherwise asks for a connection, keeps `waiter` and returns
  // nothing: `tag` then comes back on the queue once, with the answer on
  // `waiter`.
  [[nodiscard]] std::optional<bool> Wait(Waiter* waiter, void* tag);

  // Withdraw() // Ends the wait of `waiter` with no answer, its tag coming
  // back at once; nothing when it has been answered already.
  void Withdraw(Waiter* waiter);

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
