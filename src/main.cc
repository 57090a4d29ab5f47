#include <absl/synchronization/mutex.h>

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
  tarnwick::proxy::SetAllocatorPolicy();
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
