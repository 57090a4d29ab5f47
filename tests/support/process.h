#ifndef TARNWICK_TESTS_SUPPORT_PROCESS_H_
#define TARNWICK_TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::test_support {

using Environment = std::map<std::string, std::string>;

struct ProcessOptions {
  std::string path;
  // The arguments after the program name.
  std::vector<std::string> arguments;
  // The child's whole environment; nothing is inherited.
  Environment environment;
  // Runs the child in a new user and network namespace of its own: root
  // inside, only a loopback interface, which is brought up. Any port may be
  // bound there without meeting anything else on the machine.
  bool private_network = false;
  // When above 0, the pipe of the child's standard output holds only this
  // many bytes (the kernel rounds up to a page): a child that nobody reads
  // then waits after a little output instead of 64 KiB.
  int stdout_pipe_bytes = 0;
};

struct ProcessResult {
  // True when the child was killed because the timeout passed.
  bool timed_out = false;
  // The exit code, or -1 when a signal ended the child.
  int exit_status = -1;
  // The signal that ended the child, or 0.
  int signal = 0;
  // Everything the child wrote to standard output and standard error.
  std::string out;
  std::string err;
};

// Why a child could not be started. `stage` names the step that failed
// ("pipe", "clone", "clone namespaces", "uid_map", "loopback", "exec", ...).
class ProcessStartError : public std::runtime_error {
 public:
  ProcessStartError(std::string stage, int error_number);
  const std::string& stage() const { return stage_; }
  int error_number() const { return error_number_; }

 private:
  std::string stage_;
  int error_number_;
};

// A running child with its standard output and standard error captured
// through pipes (standard input is /dev/null). Output is read only inside the
// calls below; a child that fills a pipe between calls waits until the next.
// Use from one thread. The child gets SIGKILL when the thread that started it
// ends, and when this object is destroyed while the child still runs, so no
// test leaves a process behind.
class Process {
 public:
  // Starts the child; throws ProcessStartError when it cannot.
  static std::unique_ptr<Process> Start(const ProcessOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Reads output until standard output contains `text`, the child closes its
  // standard output, or `timeout` passes. Returns whether the text appeared.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout);
  // As WaitForStdout(), until standard output holds `count` whole lines.
  bool WaitForStdoutLines(size_t count, std::chrono::milliseconds timeout);

  // How many bytes the child can write to standard output while nothing
  // reads it (the pipe's capacity); -1 once the pipe has ended.
  int StdoutPipeCapacity() const;

  // Waits until the child exits, killing it when `timeout` passes first, and
  // returns the result with all of its output.
  ProcessResult Wait(std::chrono::milliseconds timeout);

  // Kills the child (SIGKILL) and returns the result with all its output.
  ProcessResult Kill();

  // The output read so far.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  Process() = default;
  // Reads what is available, waiting up to `timeout`; returns false once the
  // child has exited and both pipes are at their end.
  bool Pump(std::chrono::steady_clock::time_point deadline);
  // Reads output until `done()` holds, the child closes its standard output,
  // or `timeout` passes. Returns whether `done()` held.
  bool WaitForStdoutUntil(const std::function<bool()>& done,
                          std::chrono::milliseconds timeout);
  ProcessResult Collect(bool timed_out);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  int wait_status_ = 0;
  std::string out_;
  std::string err_;
  // The line feeds in out_[0, out_counted_).
  size_t out_lines_ = 0;
  size_t out_counted_ = 0;
};

// Starts a child, waits for it (killing it at `timeout`) and returns the
// result. Throws ProcessStartError when it cannot be started.
ProcessResult RunProcess(const ProcessOptions& options,
                         std::chrono::milliseconds timeout);

// This process's own environment.
Environment CurrentEnvironment();

// Whether this process is a test executable re-run by RerunInPrivateNetwork.
bool InPrivateNetwork();

// For a test body that needs a private network namespace. Outside one, runs
// the current test again in a child process of this test executable inside
// a fresh namespace (ProcessOptions::private_network), reports the child's
// verdict on this test (its failures with its whole output, or its skip) and
// returns true: the caller returns at once. Inside the namespace returns
// false and the caller goes on with its body. When namespaces cannot be
// created the test is skipped with the reason, and true is returned.
//
//   TEST(Suite, Name) {
//     if (RerunInPrivateNetwork()) return;
//     ... runs with its own loopback ...
//   }
bool RerunInPrivateNetwork(
    std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace tarnwick::test_support

#endif  // TARNWICK_TESTS_SUPPORT_PROCESS_H_
