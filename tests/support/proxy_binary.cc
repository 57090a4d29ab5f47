/*
 * Runs the proxy executable as a child for tests and judges what it prints. A workspace writes
 * certificate files and builds the environment that points the child at them; the start routine
 * then picks a port, launches the process, waits for its announcement and for a working
 * connection, and may leave a thread draining standard output. That thread and the caller share
 * one process object meant for a single thread, so the wait and stop calls end the thread before
 * they touch it. The log helpers work on the captured text afterwards.
 */
#include "support/proxy_binary.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "support/local_channel.h"
#include "support/sockets.h"

namespace tarnwick::test_support {
namespace {

using std::chrono_literals::operator""ms;

// A log line's timestamp, e.g. 2024-01-31T12:34:56.123456Z; d is a digit.
constexpr std::string_view kTimestampShape = "dddd-dd-ddTdd:dd:dd.ddddddZ";

// Whether `line` begins with a timestamp; stores its time in `*time`.
bool ParseTimestamp(const std::string& line, std::time_t* time) {
  if (line.size() < kTimestampShape.size()) return false;
  for (size_t i = 0; i < kTimestampShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kTimestampShape[i] == 'd' ? !digit : line[i] != kTimestampShape[i])
      return false;
  }
  // The shape check has proved that these positions hold digits, so stoi cannot throw. Values are
  // not range-checked, and the fraction of a second is dropped.
  const auto number = [&line](size_t at, size_t length) {
    return std::stoi(line.substr(at, length));
  };
  std::tm fields{};
  // tm counts years from 1900 and months from 0: 2024-01-31 is stored as 124, 0, 31.
  fields.tm_year = number(0, 4) - 1900;
  fields.tm_mon = number(5, 2) - 1;
  fields.tm_mday = number(8, 2);
  fields.tm_hour = number(11, 2);
  fields.tm_min = number(14, 2);
  fields.tm_sec = number(17, 2);
  *time = timegm(&fields);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The proxy's output.

std::vector<std::string> LogMessages(const std::string& out) {
  static constexpr std::string_view kAfterTimestamp = "  INFO tarnwick: ";
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> messages;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated last line: " << out.substr(start);
      break;
    }
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    std::time_t time = 0;
    if (!ParseTimestamp(line, &time) ||
        line.compare(kTimestampShape.size(), kAfterTimestamp.size(),
                     kAfterTimestamp) != 0) {
      ADD_FAILURE() << "not a log line: \"" << line << "\"";
      // A malformed line is kept whole, so the messages still match the output line by line.
      messages.push_back(line);
      continue;
    }
    // Five minutes either way allows for slow tests, yet catches local time: the TZ set in
    // ProxyEnvironment is 5 h 30 min ahead of UTC, which would be off by 19800 seconds.
    EXPECT_LT(std::abs(time - now), 300)
        << "the timestamp is not the current UTC time: " << line;
    messages.push_back(
        line.substr(kTimestampShape.size() + kAfterTimestamp.size()));
  }
  return messages;
}

void ExpectNoToken(const ProcessResult& result, std::string_view token) {
  EXPECT_EQ(result.out.find(token), std::string::npos)
      << "the token is on standard output";
  EXPECT_EQ(result.err.find(token), std::string::npos)
      << "the token is on standard error";
}

std::string Output(const ProcessResult& result) {
  return "stdout:\n" + result.out + "stderr:\n" + result.err;
}

// ---------------------------------------------------------------------------
// The binary in a private network namespace.

Workspace::Workspace()
    : certs_(TestCertificates::Generate()),
      ca_file_(dir_.WriteFile("ca.pem", certs_.ca_cert)),
      other_ca_file_(dir_.WriteFile("other-ca.pem", certs_.other_ca_cert)),
      empty_dir_(dir_.MakeDir("no-certs")),
      ca_dir_(dir_.MakeDir("ca-dir")) {
  dir_.WriteFile("ca-dir/ca.pem", certs_.ca_cert);
}

std::unique_ptr<FakeUpstream> Workspace::StartUpstream(
    int port, const std::string& listen_host) const {
  std::string error;
  auto upstream = FakeUpstream::Start(certs_.server_cert, certs_.server_key,
                                      port, &error, listen_host);
  EXPECT_NE(upstream, nullptr) << error;
  return upstream;
}

Environment Workspace::ProxyEnvironment(Trust trust,
                                        const Environment& extra) const {
  // Built from scratch: apart from the sanitizer settings below, nothing of the test's own
  // environment reaches the child.
  Environment env{{"NO_COLOR", "1"}, {"TZ", "XYZ-5:30"}};
  switch (trust) {
    case Trust::kTestCa:
      env["SSL_CERT_FILE"] = ca_file_;
      env["SSL_CERT_DIR"] = empty_dir_;
      break;
    case Trust::kTestCaInDir:
      env["SSL_CERT_FILE"] = dir_.path() + "/absent.pem";
      env["SSL_CERT_DIR"] = ca_dir_;
      break;
    case Trust::kOtherCa:
      env["SSL_CERT_FILE"] = other_ca_file_;
      env["SSL_CERT_DIR"] = empty_dir_;
      break;
    case Trust::kNothing:
      env["SSL_CERT_FILE"] = dir_.path() + "/absent.pem";
      env["SSL_CERT_DIR"] = dir_.path() + "/absent-dir";
      break;
  }
  // gRPC's own fallback bundle holds the right CA: a proxy that let gRPC
  // choose the roots would connect where it must not.
  if (trust == Trust::kOtherCa || trust == Trust::kNothing) {
    env["GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"] = ca_file_;
  }
  // Sanitizer builds need their settings in the child too.
  for (const char* name :
       {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  // Applied last, so a caller can override any setting above.
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed before returning so that the proxy can bind the number itself. Returns 0 after
// recording a failure.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return 0;
  }
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    // The port is stored in network byte order: 8080 would read as 36895 on a little-endian
    // machine without ntohs.
    port = ntohs(address.sin_port);
  } else {
    ADD_FAILURE() << "bind 127.0.0.1:0: " << std::strerror(errno);
  }
  close(fd);
  return port;
}

// Returns null, with a test failure recorded and the child killed, when the proxy does not
// announce itself or accept a connection in time. A ProcessStartError from launching passes
// through to the caller.
std::unique_ptr<ProxyBinary> ProxyBinary::Start(const std::string& binary,
                                                const Workspace& workspace,
                                                std::string_view token,
                                                Reading reading) {
  std::unique_ptr<ProxyBinary> proxy(new ProxyBinary());
  proxy->port_ = FreeLoopbackPort();
  ProcessOptions options;
  options.path = binary;
  options.arguments = {"--host",  "localhost",
                       "--token", std::string(token),
                       "--port",  std::to_string(proxy->port_)};
  options.environment = workspace.ProxyEnvironment();
  if (reading == Reading::kWhenAsked) options.stdout_pipe_bytes = 4096;
  proxy->process_ = Process::Start(options);
  if (!proxy->process_->WaitForStdout(").getOrCreate()\n", kWaitLimit)) {
    ADD_FAILURE() << "the proxy did not announce itself\n"
                  << Output(proxy->process_->Kill());
    return nullptr;
  }
  const std::string& out = proxy->process_->out();
  constexpr std::string_view kSessionLabel = "session_id: ";
  const size_t at = out.find(kSessionLabel);
  if (at != std::string::npos) {
    // For "session_id: abc" at offset 0, begin is 12 and the line feed is at 15, so three
    // characters are taken. Without the label the id stays as it was constructed.
    const size_t begin = at + kSessionLabel.size();
    proxy->session_id_ = out.substr(begin, out.find('\n', begin) - begin);
  }
  if (!LocalChannel(proxy->port_)->WaitForConnected(CallDeadline())) {
    ADD_FAILURE() << "nothing serves port " << proxy->port_ << "\n"
                  << Output(proxy->process_->Kill());
    return nullptr;
  }
  // Taken before the reader starts, since that thread may close the descriptor this call queries.
  proxy->stdout_pipe_capacity_ = proxy->process_->StdoutPipeCapacity();
  if (reading == Reading::kWhenAsked) return proxy;
  // Read all along: a child blocked on a full pipe would stall every call.
  proxy->reader_ = std::thread([raw = proxy.get()] {
    // Bounds how long StopReading waits in join, as the stop flag is checked only between slices.
    constexpr auto kSlice = 100ms;
    while (!raw->stop_reading_.load()) {
      const auto start = std::chrono::steady_clock::now();
      // Waits for a text not expected in the output, so that the call keeps reading for the whole
      // slice.
      raw->process_->WaitForStdout("\x01never\x01", kSlice);
      // An early return means the output has ended: nothing more to read.
      if (std::chrono::steady_clock::now() - start < kSlice / 2) break;
    }
  });
  return proxy;
}

// The reader uses process_ through a raw pointer, so it must end before the members are destroyed;
// destroying a joinable std::thread would also terminate the test program.
ProxyBinary::~ProxyBinary() { StopReading(); }

// Safe to repeat, since a joined thread is no longer joinable. The reader is not restarted: from
// here on output is read only during later calls, and a chatty child may block between them.
void ProxyBinary::StopReading() {
  stop_reading_.store(true);
  if (reader_.joinable()) reader_.join();
}

// Counts lines from the start of the output, including those the reader already took, not just new
// ones.
bool ProxyBinary::WaitForLines(size_t count,
                               std::chrono::milliseconds timeout) {
  StopReading();
  return process_->WaitForStdoutLines(count, timeout);
}

bool ProxyBinary::WaitForOutput(std::string_view text,
                                std::chrono::milliseconds timeout) {
  StopReading();
  return process_->WaitForStdout(text, timeout);
}

// A proxy still running ends with signal 9 and exit status -1; one that had already exited keeps
// its own status.
ProcessResult ProxyBinary::Stop() {
  StopReading();
  return process_->Kill();
}

}  // namespace tarnwick::test_support
