#include <absl/synchronization/mutex.h>
#include <malloc.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "proxy/idle_memory.h"
#include "proxy/logging.h"
#include "proxy/startup.h"

// The runtime is the thread the main task runs on; gRPC adds its own workers.
int main(int argc, char** argv) {
  // Allocator policy: keep memory while calls run, hand it back once idle.
  // A first touch of a page costs about 11 microseconds here, and glibc
  // on its defaults trims the heap top and maps each large block afresh, so
  // streamed replies kept faulting the same memory in again.
  // One arena for all of gRPC's threads: no arena keeps freed reply buffers
  // that another one then faults in anew.
  mallopt(M_ARENA_MAX, 1);
  // No trimming on free, and the heap grows in large steps.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 64 << 20);
  // Blocks below 64 MiB come from the heap and are reused there; the idle
  // trim below hands their pages back (malloc_trim releases free pages
  // inside the heap, not only its top). Larger ones are mapped and unmapped
  // on their own, as before.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // What large messages leave behind goes back once the proxy is idle.
  const tarnwick::proxy::IdleMemoryReturner idle_memory;
  // Debian's abseil checks every lock gRPC takes for deadlock cycles: a
  // profile of unary calls shows its bookkeeping (about 3 % of the proxy's
  // CPU time), which protects nothing of ours.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  int status = 1;
  try {
    std::thread main_task(
        [&] { status = tarnwick::proxy::RunProxy(arguments); });
    main_task.join();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
    return 101;
  }
  // The log's queue may still hold lines; its thread is not waited for at
  // exit, so they are written now.
  tarnwick::proxy::FlushLog();
  std::fflush(stdout);
  return status;
}
