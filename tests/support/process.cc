#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tarnwick::test_support {
namespace {

// Set in the environment of a test executable re-run inside a namespace.
constexpr char kInPrivateNetworkVariable[] = "TARNWICK_TEST_IN_PRIVATE_NETWORK";

// The steps of the child between clone and exec, as reported back to the
// parent through the status pipe.
enum class Stage : int {
  kParentGone = 1,
  kSetgroups,
  kUidMap,
  kGidMap,
  kLoopback,
  kRedirect,
  kExec,
};

const char* StageName(Stage stage) {
  switch (stage) {
    case Stage::kParentGone:
      return "parent gone";
    case Stage::kSetgroups:
      return "setgroups";
    case Stage::kUidMap:
      return "uid_map";
    case Stage::kGidMap:
      return "gid_map";
    case Stage::kLoopback:
      return "loopback";
    case Stage::kRedirect:
      return "redirect";
    case Stage::kExec:
      return "exec";
  }
  return "unknown";
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// From clone to exec the child makes raw system calls only: the parent may
// run gRPC threads, whose locks a copy of the process must never touch, and
// under a sanitizer even libc's wrappers are intercepted by its runtime.
// The child's own functions are left uninstrumented for the same reason.
#define TARNWICK_CHILD_CODE __attribute__((no_sanitize("address", "thread")))

TARNWICK_CHILD_CODE long Sys(long number, long a = 0, long b = 0, long c = 0,
                             long d = 0) {
  return syscall(number, a, b, c, d);
}

[[noreturn]] TARNWICK_CHILD_CODE void ChildFail(int status_fd, Stage stage) {
  const int report[2] = {static_cast<int>(stage), errno};
  Sys(SYS_write, status_fd, reinterpret_cast<long>(report), sizeof report);
  Sys(SYS_exit_group, 127);
  __builtin_unreachable();
}

TARNWICK_CHILD_CODE bool WriteWholeFile(const char* path, const char* text) {
  const long fd = Sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path),
                      O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const long length = static_cast<long>(__builtin_strlen(text));
  const bool ok =
      Sys(SYS_write, fd, reinterpret_cast<long>(text), length) == length;
  Sys(SYS_close, fd);
  return ok;
}

TARNWICK_CHILD_CODE bool BringLoopbackUp() {
  const long fd = Sys(SYS_socket, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  request.ifr_name[0] = 'l';
  request.ifr_name[1] = 'o';
  const long address = reinterpret_cast<long>(&request);
  bool ok = Sys(SYS_ioctl, fd, SIOCGIFFLAGS, address) == 0;
  if (ok) {
    request.ifr_flags |= IFF_UP;
    ok = Sys(SYS_ioctl, fd, SIOCSIFFLAGS, address) == 0;
  }
  const int error = errno;
  Sys(SYS_close, fd);
  errno = error;
  return ok;
}

// Makes `from` the child's descriptor `to`, open across exec.
TARNWICK_CHILD_CODE bool MoveDescriptor(long from, long to) {
  if (from == to) return Sys(SYS_fcntl, to, F_SETFD, 0) == 0;
  return Sys(SYS_dup3, from, to, 0) >= 0;
}

struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  bool private_network;
  const char* uid_map;
  const char* gid_map;
  pid_t parent;
  int out_fd;
  int err_fd;
  int status_fd;
};

// The kernel's own layout of a signal action, for SIG_DFL only.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

[[noreturn]] TARNWICK_CHILD_CODE void RunChild(const ChildPlan& plan) {
  // Never outlive the test that started us, even when it is killed.
  if (Sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0 ||
      Sys(SYS_getppid) != plan.parent) {
    ChildFail(plan.status_fd, Stage::kParentGone);
  }
  if (plan.private_network) {
    // clone() made the namespaces; this process is root in its own user
    // namespace until it maps itself onto its parent's user and group.
    if (!WriteWholeFile("/proc/self/setgroups", "deny")) {
      ChildFail(plan.status_fd, Stage::kSetgroups);
    }
    if (!WriteWholeFile("/proc/self/uid_map", plan.uid_map)) {
      ChildFail(plan.status_fd, Stage::kUidMap);
    }
    if (!WriteWholeFile("/proc/self/gid_map", plan.gid_map)) {
      ChildFail(plan.status_fd, Stage::kGidMap);
    }
    if (!BringLoopbackUp()) ChildFail(plan.status_fd, Stage::kLoopback);
  }
  const long null_fd =
      Sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDONLY);
  if (null_fd < 0 || !MoveDescriptor(null_fd, STDIN_FILENO) ||
      !MoveDescriptor(plan.out_fd, STDOUT_FILENO) ||
      !MoveDescriptor(plan.err_fd, STDERR_FILENO)) {
    ChildFail(plan.status_fd, Stage::kRedirect);
  }
  // Blocked and ignored signals survive exec; the child starts clean.
  const uint64_t none = 0;
  Sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0,
      sizeof none);
  const KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
  Sys(SYS_rt_sigaction, SIGPIPE, reinterpret_cast<long>(&default_action), 0,
      sizeof default_action.mask);
  Sys(SYS_execve, reinterpret_cast<long>(plan.path),
      reinterpret_cast<long>(plan.argv), reinterpret_cast<long>(plan.envp));
  ChildFail(plan.status_fd, Stage::kExec);
}

TARNWICK_CHILD_CODE int ChildEntry(void* plan) {
  RunChild(*static_cast<const ChildPlan*>(plan));
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

void SkipCurrentTest(const std::string& reason) { GTEST_SKIP() << reason; }

std::string SelfPath() {
  std::array<char, 4096> buffer{};
  const ssize_t n =
      readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return "/proc/self/exe";
  return std::string(buffer.data(), static_cast<size_t>(n));
}

}  // namespace

ProcessStartError::ProcessStartError(std::string stage, int error_number)
    : std::runtime_error("cannot start child process: " + stage + ": " +
                         std::strerror(error_number)),
      stage_(std::move(stage)),
      error_number_(error_number) {}

std::unique_ptr<Process> Process::Start(const ProcessOptions& options) {
  // Everything the child needs is prepared here, before clone.
  std::vector<std::string> argv_texts{options.path};
  argv_texts.insert(argv_texts.end(), options.arguments.begin(),
                    options.arguments.end());
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : options.environment) {
    env_texts.push_back(name + "=" + value);
  }
  std::vector<char*> argv = Pointers(argv_texts);
  std::vector<char*> envp = Pointers(env_texts);
  const std::string uid_map = "0 " + std::to_string(geteuid()) + " 1";
  const std::string gid_map = "0 " + std::to_string(getegid()) + " 1";

  int out_pipe[2], err_pipe[2], status_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw ProcessStartError("pipe", errno);
  if (options.stdout_pipe_bytes > 0 &&
      fcntl(out_pipe[0], F_SETPIPE_SZ, options.stdout_pipe_bytes) < 0) {
    const int error = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    throw ProcessStartError("pipe size", error);
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    throw ProcessStartError("pipe", error);
  }
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      close(fd);
    }
    throw ProcessStartError("pipe", error);
  }

  const ChildPlan plan{options.path.c_str(),
                       argv.data(),
                       envp.data(),
                       options.private_network,
                       uid_map.c_str(),
                       gid_map.c_str(),
                       getpid(),
                       out_pipe[1],
                       err_pipe[1],
                       status_pipe[1]};
  // clone() rather than fork(): it creates the namespaces itself, which
  // unshare() in a child cannot do when a sanitizer runtime has already
  // started a thread there. The child runs on its own copy of this stack.
  std::vector<char> stack(256 * 1024);
  const int flags =
      SIGCHLD | (options.private_network ? CLONE_NEWUSER | CLONE_NEWNET : 0);
  const pid_t pid = clone(ChildEntry, stack.data() + stack.size(), flags,
                          const_cast<ChildPlan*>(&plan));
  const int fork_error = errno;
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(status_pipe[1]);

  std::unique_ptr<Process> process(new Process());
  process->out_fd_ = out_pipe[0];
  process->err_fd_ = err_pipe[0];
  if (pid < 0) {
    close(status_pipe[0]);
    throw ProcessStartError(
        options.private_network ? "clone namespaces" : "clone", fork_error);
  }
  process->pid_ = pid;

  // The status pipe closes at exec; before that the child reports a failure.
  int report[2] = {0, 0};
  ssize_t got;
  do {
    got = read(status_pipe[0], report, sizeof report);
  } while (got < 0 && errno == EINTR);
  close(status_pipe[0]);
  if (got == sizeof report) {
    // The child exits right after its report.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    process->exited_ = true;
    throw ProcessStartError(StageName(static_cast<Stage>(report[0])),
                            report[1]);
  }
  process->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (process->pidfd_ < 0) {
    const int error = errno;
    process->Kill();
    throw ProcessStartError("pidfd_open", error);
  }
  return process;
}

Process::~Process() {
  if (pid_ > 0 && !exited_) Kill();
  CloseIfOpen(out_fd_);
  CloseIfOpen(err_fd_);
  CloseIfOpen(pidfd_);
}

bool Process::Pump(std::chrono::steady_clock::time_point deadline) {
  if (!exited_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      wait_status_ = status;
    }
  }
  // A child that exited may still leave output in the pipes, and a child
  // that closed its pipes may still run: wait for whichever is pending.
  pollfd fds[3];
  int count = 0;
  if (out_fd_ >= 0) fds[count++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[count++] = {err_fd_, POLLIN, 0};
  if (!exited_ && pidfd_ >= 0) fds[count++] = {pidfd_, POLLIN, 0};
  if (count == 0) return !exited_;

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  const int timeout_ms =
      static_cast<int>(std::max<int64_t>(0, left.count() + 1));
  const int ready = poll(fds, static_cast<nfds_t>(count), timeout_ms);
  if (ready <= 0) return true;
  for (int i = 0; i < count; ++i) {
    if (fds[i].revents == 0 || fds[i].fd == pidfd_) continue;
    char buffer[16384];
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    std::string& sink = fds[i].fd == out_fd_ ? out_ : err_;
    if (n <= 0) {
      CloseIfOpen(fds[i].fd == out_fd_ ? out_fd_ : err_fd_);
    } else {
      sink.append(buffer, static_cast<size_t>(n));
    }
  }
  return true;
}

bool Process::WaitForStdoutUntil(const std::function<bool()>& done,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (out_fd_ < 0 || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    Pump(deadline);
  }
  return true;
}

bool Process::WaitForStdout(std::string_view text,
                            std::chrono::milliseconds timeout) {
  return WaitForStdoutUntil(
      [&] { return out_.find(text) != std::string::npos; }, timeout);
}

bool Process::WaitForStdoutLines(size_t count,
                                 std::chrono::milliseconds timeout) {
  // Counted as the output grows: a busy child writes megabytes.
  return WaitForStdoutUntil(
      [&] {
        out_lines_ += static_cast<size_t>(
            std::count(out_.begin() + static_cast<ptrdiff_t>(out_counted_),
                       out_.end(), '\n'));
        out_counted_ = out_.size();
        return out_lines_ >= count;
      },
      timeout);
}

int Process::StdoutPipeCapacity() const {
  return out_fd_ < 0 ? -1 : fcntl(out_fd_, F_GETPIPE_SZ);
}

ProcessResult Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_ || out_fd_ >= 0 || err_fd_ >= 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ProcessResult result = Kill();
      result.timed_out = true;
      return result;
    }
    Pump(deadline);
  }
  return Collect(false);
}

ProcessResult Process::Kill() {
  if (!exited_) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
    wait_status_ = status;
  }
  // The pipes end now unless the child handed them on to a process of its
  // own; a short bound keeps such a grandchild from stalling the test.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((out_fd_ >= 0 || err_fd_ >= 0) &&
         std::chrono::steady_clock::now() < deadline) {
    Pump(deadline);
  }
  return Collect(false);
}

ProcessResult Process::Collect(bool timed_out) {
  ProcessResult result;
  result.timed_out = timed_out;
  if (WIFEXITED(wait_status_)) {
    result.exit_status = WEXITSTATUS(wait_status_);
  } else if (WIFSIGNALED(wait_status_)) {
    result.signal = WTERMSIG(wait_status_);
  }
  result.out = out_;
  result.err = err_;
  return result;
}

ProcessResult RunProcess(const ProcessOptions& options,
                         std::chrono::milliseconds timeout) {
  return Process::Start(options)->Wait(timeout);
}

Environment CurrentEnvironment() {
  Environment environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace(std::string(text.substr(0, equals)),
                        std::string(text.substr(equals + 1)));
  }
  return environment;
}

bool InPrivateNetwork() {
  const char* value = std::getenv(kInPrivateNetworkVariable);
  return value != nullptr && std::string_view(value) == "1";
}

bool RerunInPrivateNetwork(std::chrono::milliseconds timeout) {
  if (InPrivateNetwork()) return false;
  const ::testing::TestInfo* test =
      ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name =
      std::string(test->test_suite_name()) + "." + test->name();

  ProcessOptions options;
  options.path = SelfPath();
  options.arguments = {"--gtest_filter=" + name, "--gtest_color=no"};
  options.environment = CurrentEnvironment();
  // The outer run's sharding, filter and report file must not reach the
  // child, or it would run some other set of tests or overwrite the report.
  std::erase_if(options.environment, [](const auto& entry) {
    return entry.first.starts_with("GTEST_");
  });
  options.environment[kInPrivateNetworkVariable] = "1";
  options.private_network = true;

  ProcessResult result;
  try {
    result = RunProcess(options, timeout);
  } catch (const ProcessStartError& error) {
    if (error.stage() == "exec" || error.stage() == "redirect") throw;
    SkipCurrentTest(std::string("private network namespaces are unavailable "
                                "here (") +
                    error.what() +
                    "); this test needs unprivileged user namespaces");
    return true;
  }
  const std::string output = result.out + result.err;
  if (result.timed_out) {
    ADD_FAILURE() << name << " did not end within " << timeout.count()
                  << " ms inside its namespace; its output:\n"
                  << output;
  } else if (result.exit_status == 0 &&
             result.out.find("[  SKIPPED ] 1 test") != std::string::npos) {
    SkipCurrentTest("skipped inside its namespace:\n" + output);
  } else if (result.exit_status != 0 ||
             result.out.find("[  PASSED  ] 1 test.") == std::string::npos) {
    ADD_FAILURE() << name << " failed inside its namespace (exit status "
                  << result.exit_status << ", signal " << result.signal
                  << "); its output:\n"
                  << output;
  }
  return true;
}

}  // namespace tarnwick::test_support
