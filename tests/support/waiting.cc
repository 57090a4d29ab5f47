/*
 * A mutex-guarded flag carries a one-time event; the watchdog's thread sleeps on one until the
 * destructor sets it.
 */
#include "support/waiting.h"

#include <gtest/gtest.h>

#include "support/constants.h"

namespace tarnwick::test_support {

void Event::Notify() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    happened_ = true;
  }
  cv_.notify_all();
}

bool Event::HasHappened() const {
  std::lock_guard<std::mutex> lock(mu_);
  return happened_;
}

bool Event::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate catches an earlier Notify and ignores spurious wakeups.
  return cv_.wait_for(lock, timeout, [this] { return happened_; });
}

// disarmed_ is declared before thread_, so it exists when the thread starts.
Watchdog::Watchdog(grpc::ClientContext& context)
    : thread_([this, &context] {
        if (!disarmed_.WaitFor(kWaitLimit)) {
          ADD_FAILURE() << "call still open after the wait limit";
          context.TryCancel();
        }
      }) {}

Watchdog::~Watchdog() {
  // Without this, join would wait out the limit.
  disarmed_.Notify();
  thread_.join();
}

}  // namespace tarnwick::test_support
