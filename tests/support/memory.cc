#include "support/memory.h"

#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

// The sanitizer runtimes count their own allocations; glibc's counters do not
// see them. Weak, so that a plain build links without a runtime.
extern "C" size_t __sanitizer_get_current_allocated_bytes()
    __attribute__((weak));

namespace tarnwick::test_support {

size_t AllocatedBytes() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    return __sanitizer_get_current_allocated_bytes();
  }
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

bool SanitizerBuild() {
  return __sanitizer_get_current_allocated_bytes != nullptr;
}

namespace {

// The figure of `field` ("VmRSS:") in /proc/<pid>/status, in KiB.
long StatusKiB(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) {
      return std::atol(line.c_str() + field.size());
    }
  }
  return -1;
}

}  // namespace

long ResidentKiB(pid_t pid) { return StatusKiB(pid, "VmRSS:"); }

long PeakResidentKiB(pid_t pid) { return StatusKiB(pid, "VmHWM:"); }

}  // namespace tarnwick::test_support
