#ifndef TARNWICK_SERVICE_WORKERS_H_
#define TARNWICK_SERVICE_WORKERS_H_

#include <absl/base/thread_annotations.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::service {

// A few threads for work too long for the event thread, such as checking a
// huge reply of millions of fields, so that it holds up no other call.
//
// Threading: Post() from any thread; work runs on one of the pool's threads,
// in no particular order. Lifetime: the destructor runs the work already
// posted, then joins the threads; nothing may be posted after it began.
class Workers {
 public:
  explicit Workers(int threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Post(std::function<void()> work) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  void Run() ABSL_LOCKS_EXCLUDED(mu_);

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  // Started last: they use every member above.
  std::vector<std::thread> threads_;
};

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_WORKERS_H_
