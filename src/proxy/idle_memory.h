#ifndef TARNWICK_PROXY_IDLE_MEMORY_H_
#define TARNWICK_PROXY_IDLE_MEMORY_H_

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace tarnwick::proxy {

// Makes glibc's allocator keep what calls free instead of handing it back at
// once; IdleMemoryReturner hands it back once the process is idle. Call at
// start-up, before any thread.
void SetAllocatorPolicy();

// Hands the memory glibc's allocator keeps after large messages back to the
// system once the proxy is idle. glibc returns little of a heap that once
// held a 200 MiB reply; trimming while replies stream would make each one
// fault its pages in again, so the trim waits for a quiet moment: a period
// in which the process used almost no CPU time.
//
// One thread samples the allocator once per period; destroying the object
// stops it. Thread-safe to construct and destroy from one thread.
class IdleMemoryReturner {
 public:
  // What one look at the process shows.
  struct Sample {
    std::chrono::nanoseconds cpu{0};  // CPU time the process has used
    size_t resident_bytes = 0;
  };

  // ShouldTrim() // Returns true when the process was idle between the two
  // samples, taken `period` apart, and its resident memory has grown enough
  // since the last trim left it at `after_last_trim` bytes to be worth
  // handing back.
  static bool ShouldTrim(const Sample& previous, const Sample& current,
                         std::chrono::nanoseconds period,
                         size_t after_last_trim);

  // TakeSample() // Returns the process's CPU time and resident memory now.
  static Sample TakeSample();

  explicit IdleMemoryReturner(
      std::chrono::milliseconds period = std::chrono::seconds(1));
  ~IdleMemoryReturner();
  IdleMemoryReturner(const IdleMemoryReturner&) = delete;
  IdleMemoryReturner& operator=(const IdleMemoryReturner&) = delete;

 private:
  void Run();

  const std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;  // started last: it uses the members above
};

}  // namespace tarnwick::proxy

#endif  // TARNWICK_PROXY_IDLE_MEMORY_H_
