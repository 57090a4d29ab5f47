#ifndef TARNWICK_BENCH_BENCH_CHILDREN_H_
#define TARNWICK_BENCH_BENCH_CHILDREN_H_

#include <sys/types.h>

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
