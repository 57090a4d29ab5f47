#ifndef TARNWICK_SERVICE_CHANNEL_READINESS_H_
#define TARNWICK_SERVICE_CHANNEL_READINESS_H_

#include <absl/base/thread_annotations.h>
#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::service {

// Lets calls wait for the upstream channel to connect instead of failing fast
// while it is idle, connecting or reconnecting. A waiting call is answered
// once the channel is READY (true) or once one connection attempt has failed
// (false).
//
// gRPC's pick-first channel stays in TRANSIENT_FAILURE while it retries, so a
// failed retry is not visible as a state change: in that state a wait starts a
// new attempt at once (the back-off is reset) and counts it as failed when the
// channel is not READY within `retry_attempt`.
//
// Thread-safe. Callbacks run on the watcher thread, never inline in
// WhenReady(), and never under a lock of this class. Destroying the object
// answers every waiter with false first; it must not be destroyed from one of
// its own callbacks.
class ChannelReadiness {
 public:
  using Callback = std::function<void(bool ready)>;

  explicit ChannelReadiness(
      std::shared_ptr<grpc::Channel> channel,
      std::chrono::milliseconds retry_attempt = std::chrono::seconds(1));
  ~ChannelReadiness();
  ChannelReadiness(const ChannelReadiness&) = delete;
  ChannelReadiness& operator=(const ChannelReadiness&) = delete;

  // IsReady() // Returns true when the channel is READY now; the fast path
  // that takes no lock.
  bool IsReady() const;

  // WhenReady() // Calls `done` exactly once, from the watcher thread, with
  // the outcome of the wait.
  void WhenReady(Callback done) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  void Watch();
  void AnswerAll(bool ready) ABSL_LOCKS_EXCLUDED(mu_);

  const std::shared_ptr<grpc::Channel> channel_;
  const std::chrono::milliseconds retry_attempt_;
  grpc::CompletionQueue queue_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Callback> waiters_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  // Started last, stopped first: it uses every member above.
  std::thread watcher_;
};

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_CHANNEL_READINESS_H_
