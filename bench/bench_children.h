#ifndef TARNWICK_BENCH_BENCH_CHILDREN_H_
#define TARNWICK_BENCH_BENCH_CHILDREN_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::bench {

// A child process whose standard output and standard error go to files, so
// it never waits on a full pipe however much it logs. It gets SIGKILL if the
// bench dies first; destroying the object stops it (SIGTERM, then SIGKILL).
class Child {
 public:
  // Starts `path` with `arguments` and exactly `environment` ("NAME=value").
  // Returns null and sets `*error` when it cannot be started.
  static std::unique_ptr<Child> Spawn(
      const std::string& path, const std::vector<std::string>& arguments,
      const std::vector<std::string>& environment,
      const std::string& stdout_path, const std::string& stderr_path,
      std::string* error);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& stderr_path() const { return stderr_path_; }

  // How the child ended ("exit status 1", "signal 11 (Segmentation
  // fault)"), or nullopt while it runs.
  std::optional<std::string> Ended();

 private:
  Child(pid_t pid, std::string stderr_path)
      : pid_(pid), stderr_path_(std::move(stderr_path)) {}

  pid_t pid_;
  std::string stderr_path_;
  std::optional<std::string> ended_;
};

// Resident memory of a process in MiB, from /proc/<pid>/status.
struct Memory {
  double rss_mib = 0;   // VmRSS: now
  double peak_mib = 0;  // VmHWM: highest since start or the last ResetPeak
};
std::optional<Memory> ReadMemory(pid_t pid);

// What a process and its descendants, all their threads, have used so far,
// from /proc. The CPU time and the faults are the kernel's process-wide
// counts, which keep those of ended threads and of reaped children; context
// switches are only kept per thread, so they are listed per thread.
struct Usage {
  double cpu_seconds = 0;     // utime + stime (+ cutime + cstime)
  uint64_t minor_faults = 0;  // minflt (+ cminflt)
  // voluntary_ctxt_switches + nonvoluntary_ctxt_switches, by thread id.
  std::map<pid_t, uint64_t> switches;
};

// Returns nullopt when `root` itself cannot be read (it has ended).
std::optional<Usage> ReadUsage(pid_t root);

// What was used between two reads of the same processes.
struct UsageChange {
  double cpu_seconds = 0;
  uint64_t minor_faults = 0;
  // Of the threads alive at the second read; a thread that started in
  // between counts whole.
  uint64_t context_switches = 0;
  // Threads alive at the first read and gone at the second: their switches
  // in between are missing from `context_switches`.
  int ended_threads = 0;
};
UsageChange Change(const Usage& before, const Usage& after);

// Lowers the process's peak to its current resident size; false on failure.
bool ResetPeak(pid_t pid);

// The last `max_bytes` of a file ("" when it cannot be read).
std::string Tail(const std::string& path, size_t max_bytes);

// A TCP port on 127.0.0.1 that nothing listens on at the moment.
int FreePort();

// The first executable `name` on PATH or in /usr/sbin and /sbin, or "".
std::string FindProgram(const std::string& name);

}  // namespace tarnwick::bench

#endif  // TARNWICK_BENCH_BENCH_CHILDREN_H_
