// Memory figures for leak checks across many calls.
#ifndef TARNWICK_TESTS_SUPPORT_MEMORY_H_
#define TARNWICK_TESTS_SUPPORT_MEMORY_H_

#include <sys/types.h>

#include <cstddef>

namespace tarnwick::test_support {

// The bytes this process's allocator has handed out and not had back: the
// sanitizer allocator's own count under AddressSanitizer, glibc's otherwise.
size_t AllocatedBytes();

// Whether this process runs under a sanitizer runtime; the binary under test
// is built with the same flags.
bool SanitizerBuild();

// The resident memory of process `pid` in KiB (VmRSS); -1 when unreadable.
long ResidentKiB(pid_t pid);

// The largest resident memory process `pid` has had in KiB (VmHWM), so that
// a peak between two readings is seen too; -1 when unreadable.
long PeakResidentKiB(pid_t pid);

}  // namespace tarnwick::test_support

#endif  // TARNWICK_TESTS_SUPPORT_MEMORY_H_
