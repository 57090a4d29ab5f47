#include "proxy/idle_memory.h"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace tarnwick::proxy {
namespace {

// Less growth than this is not worth a trim.
constexpr size_t kWorthTrimming = size_t{16} << 20;
// Idle: at most this share of one core's time used over a period.
constexpr int kIdleShareDivisor = 50;

}  // namespace

void SetAllocatorPolicy() {
  // A first touch of a page costs about 11 microseconds here, and glibc on
  // its defaults trims the heap top and maps each large block afresh, so
  // streamed replies kept faulting the same memory in again, and unmapping
  // a large block holds up every other thread's page faults meanwhile.
  // One arena for all of gRPC's threads: no arena keeps freed reply buffers
  // that another one then faults in anew.
  mallopt(M_ARENA_MAX, 1);
  // No trimming on free, and the heap grows in large steps.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 64 << 20);
  // Blocks below 64 MiB come from the heap and are reused there; the idle
  // trim hands their pages back (malloc_trim releases free pages inside the
  // heap, not only its top). Larger ones are mapped and unmapped on their
  // own, as before.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
}

bool IdleMemoryReturner::ShouldTrim(const Sample& previous,
                                    const Sample& current,
                                    std::chrono::nanoseconds period,
                                    size_t after_last_trim) {
  const bool idle = current.cpu - previous.cpu <= period / kIdleShareDivisor;
  return idle && current.resident_bytes >= after_last_trim + kWorthTrimming;
}

IdleMemoryReturner::Sample IdleMemoryReturner::TakeSample() {
  Sample sample;
  timespec cpu{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0) {
    sample.cpu = std::chrono::seconds(cpu.tv_sec) +
                 std::chrono::nanoseconds(cpu.tv_nsec);
  }
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  size_t resident_pages = 0;
  if (statm >> pages >> resident_pages) {
    sample.resident_bytes =
        resident_pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  }
  return sample;
}

IdleMemoryReturner::IdleMemoryReturner(std::chrono::milliseconds period)
    : period_(period), thread_([this] { Run(); }) {}

IdleMemoryReturner::~IdleMemoryReturner() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void IdleMemoryReturner::Run() {
  Sample previous = TakeSample();
  size_t after_last_trim = previous.resident_bytes;
  std::unique_lock<std::mutex> lock(mu_);
  while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
    lock.unlock();
    // Sampled after the trim too, so the trim's own CPU time does not count
    // against the next period.
    const Sample current = TakeSample();
    if (ShouldTrim(previous, current, period_, after_last_trim)) {
      malloc_trim(0);
      previous = TakeSample();
      after_last_trim = previous.resident_bytes;
    } else {
      previous = current;
      // What was handed back by other means lowers the mark too.
      after_last_trim = std::min(after_last_trim, current.resident_bytes);
    }
    lock.lock();
  }
}

}  // namespace tarnwick::proxy
