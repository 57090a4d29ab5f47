#ifndef TARNWICK_SERVICE_LIVE_CALLS_H_
#define TARNWICK_SERVICE_LIVE_CALLS_H_

#include <absl/base/thread_annotations.h>

#include <condition_variable>
#include <mutex>

namespace tarnwick::service {

// Counts the call reactors alive, so that whoever owns the server can wait
// until the last one is gone before freeing what they use (the service, the
// upstream channel). Thread-safe.
class LiveCalls {
 public:
  // One reactor's place in the count, held as the member a reactor destroys
  // last; its destruction may be the last access to the reactor.
  class Token {
   public:
    explicit Token(LiveCalls& calls) : calls_(calls) { calls_.Enter(); }
    ~Token() { calls_.Leave(); }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

   private:
    LiveCalls& calls_;
  };

  // WaitForNone() // Blocks until no reactor is alive. Call after the
  // server has stopped creating reactors.
  void WaitForNone() ABSL_LOCKS_EXCLUDED(mu_) {
    std::unique_lock<std::mutex> lock(mu_);
    none_.wait(lock, [this] { return live_ == 0; });
  }

 private:
  void Enter() ABSL_LOCKS_EXCLUDED(mu_) {
    std::lock_guard<std::mutex> lock(mu_);
    ++live_;
  }
  void Leave() ABSL_LOCKS_EXCLUDED(mu_) {
    std::lock_guard<std::mutex> lock(mu_);
    // Notified under the lock: the waiter may destroy this object as soon
    // as it sees zero.
    if (--live_ == 0) none_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable none_;
  int live_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_LIVE_CALLS_H_
