// The tarnwick binary in a private network namespace: the workspace of
// certificates and trust-store files it is started with, the process while it
// serves, and readers of what it wrote.
#ifndef TARNWICK_TESTS_SUPPORT_PROXY_BINARY_H_
#define TARNWICK_TESTS_SUPPORT_PROXY_BINARY_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/constants.h"
#include "support/fake_upstream.h"
#include "support/process.h"
#include "support/test_certs.h"

namespace tarnwick::test_support {

// ---------------------------------------------------------------------------
// The proxy's output.

// Returns the message of each line of `out`, failing the test for a line
// that does not have the exact layout of an INFO line of target "tarnwick"
// stamped with the current UTC time.
std::vector<std::string> LogMessages(const std::string& out);

// Fails the test when `token` appears in the child's standard output or
// standard error.
void ExpectNoToken(const ProcessResult& result,
                   std::string_view token = kSecretToken);

// Both outputs of a child, labelled, for failure messages.
std::string Output(const ProcessResult& result);

// ---------------------------------------------------------------------------
// The binary in a private network namespace.

// What the binary is told to trust.
enum class Trust {
  kTestCa,       // SSL_CERT_FILE holds the CA that signed the fake's cert
  kTestCaInDir,  // only SSL_CERT_DIR holds it
  kOtherCa,      // SSL_CERT_FILE holds an unrelated CA
  kNothing,      // no certificate in the system trust store
};

// Certificates of its own and trust-store files of one test. Use from the
// test's thread; the files go with it.
class Workspace {
 public:
  Workspace();

  const TestCertificates& certs() const { return certs_; }

  // The fake endpoint on `listen_host`:`port` (the port the binary always
  // dials by default). Returns null, having failed the test, when it cannot
  // listen.
  std::unique_ptr<FakeUpstream> StartUpstream(
      int port = 443, const std::string& listen_host = "127.0.0.1") const;

  // The binary's whole environment: no colours, a local time zone far from
  // UTC (the log must not follow it), a trust store as `trust` says, this
  // process's sanitizer settings, and `extra`.
  Environment ProxyEnvironment(Trust trust, const Environment& extra) const;
  Environment ProxyEnvironment(const Environment& extra = {}) const {
    return ProxyEnvironment(Trust::kTestCa, extra);
  }

 private:
  TestCertificates certs_;
  TempDir dir_;
  std::string ca_file_;
  std::string other_ca_file_;
  std::string empty_dir_;
  std::string ca_dir_;
};

// A port on 127.0.0.1 that nothing listens on right now. Only inside a
// private network namespace is it certain to stay free until used.
int FreeLoopbackPort();

// The tarnwick binary started with `--host localhost --token <token> --port
// <a free port>` and serving. Unless told otherwise its output is read all
// along, so that a chatty run never blocks on a full pipe. Use from the
// thread that started it; the process is killed when this object is
// destroyed.
class ProxyBinary {
 public:
  // How standard output is read once the binary serves.
  enum class Reading {
    // By a thread of its own, until WaitForLines() or Stop().
    kAllAlong,
    // Only inside WaitForLines() and Stop(), through a pipe of one page:
    // once a few dozen lines fill it, the binary's writes to it wait.
    kWhenAsked,
  };

  // Starts `binary` and waits until it has announced itself and serves.
  // Returns null, having failed the test, when it does not.
  static std::unique_ptr<ProxyBinary> Start(
      const std::string& binary, const Workspace& workspace,
      std::string_view token, Reading reading = Reading::kAllAlong);
  ~ProxyBinary();
  ProxyBinary(const ProxyBinary&) = delete;
  ProxyBinary& operator=(const ProxyBinary&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  // The session id of the "Connected to" line.
  const std::string& session_id() const { return session_id_; }

  // How many bytes of output the pipe holds while nothing reads it.
  int stdout_pipe_capacity() const { return stdout_pipe_capacity_; }

  // Reads standard output until it holds `count` whole lines, or `timeout`
  // passes; returns whether it does. The binary writes its log behind the
  // calls, so a test that counts the lines of its calls waits for them
  // before Stop(). Output is read only in these calls from now on.
  bool WaitForLines(size_t count,
                    std::chrono::milliseconds timeout = kWaitLimit);

  // As WaitForLines(), until standard output contains `text`.
  bool WaitForOutput(std::string_view text,
                     std::chrono::milliseconds timeout = kWaitLimit);

  // Kills the binary and returns everything it wrote.
  ProcessResult Stop();

 private:
  ProxyBinary() = default;
  void StopReading();

  std::unique_ptr<Process> process_;
  int port_ = 0;
  int stdout_pipe_capacity_ = 0;
  std::string session_id_;
  std::atomic<bool> stop_reading_{false};
  std::thread reader_;
};

}  // namespace tarnwick::test_support

#endif  // TARNWICK_TESTS_SUPPORT_PROXY_BINARY_H_
