// Waiting across threads without sleeps: a one-time event, and a watchdog
// that bounds a call on a channel that does not enforce its own deadline.
#ifndef TARNWICK_TESTS_SUPPORT_WAITING_H_
#define TARNWICK_TESTS_SUPPORT_WAITING_H_

#include <absl/base/thread_annotations.h>
#include <grpcpp/client_context.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarnwick::test_support {

// Something that happens once, waited for from other threads. Thread-safe.
// Standard library synchronisation throughout, which ThreadSanitizer sees
// (the Debian abseil it cannot).
class Event {
 public:
  void Notify();
  bool HasHappened() const;
  // Returns whether it happened within `timeout`.
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool happened_ ABSL_GUARDED_BY(mu_) = false;
};

// Cancels `context` and fails the test unless disarmed (destroyed) within
// the wait limit. `context` must outlive it; use from one thread.
class Watchdog {
 public:
  explicit Watchdog(grpc::ClientContext& context);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  Event disarmed_;
  std::thread thread_;
};

}  // namespace tarnwick::test_support

#endif  // TARNWICK_TESTS_SUPPORT_WAITING_H_
