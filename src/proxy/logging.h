#ifndef TARNWICK_PROXY_LOGGING_H_
#define TARNWICK_PROXY_LOGGING_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::proxy {

// The program's own events use this target; gRPC's own lines use `kGrpcTarget`.
inline constexpr std::string_view kLogTarget = "tarnwick";
inline constexpr std::string_view kGrpcTarget = "grpc";
// The environment variable holding the filter directives.
inline constexpr const char* kLogFilterVariable = "SPDLOG_LEVEL";

enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError, kOff };

// Per-target levels parsed from the filter variable. Immutable once built.
class LogFilter {
 public:
  // Parses comma-separated directives (`level` or `target=level`) and then adds
  // "tarnwick=info", which replaces any directive for that target. Directives
  // that cannot be parsed are skipped and returned in `rejected`.
  static LogFilter Parse(std::string_view directives,
                         std::vector<std::string>* rejected);

  // Returns the most verbose level enabled for `target`; kOff when none.
  LogLevel LevelFor(std::string_view target) const;

 private:
  LogLevel default_level_ = LogLevel::kOff;
  std::map<std::string, LogLevel, std::less<>> targets_;
};

// Returns `message` with control characters written as escapes, so that text
// from callers (session ids) can neither forge lines nor drive the terminal.
std::string EscapeLogMessage(std::string_view message);

// Returns one complete log line, line feed included.
std::string FormatLogLine(std::chrono::system_clock::time_point time,
                          LogLevel level, std::string_view target,
                          std::string_view message, bool colour);

// The most a queued log keeps waiting for its writer, in bytes: each event
// costs its message and target bytes and kLogEventBytes, from the moment it
// is logged until the batch that holds it is written.
inline constexpr size_t kLogQueueBytes = 4 * 1024 * 1024;
// What a queued event costs beside its text: the event itself, the headers
// of its allocations and its share of the queue's storage.
inline constexpr size_t kLogEventBytes = 128;

// How lines reach the writer.
enum class LogDelivery {
  // Through a queue of kLogQueueBytes to one thread of the log's own, which
  // writes them in batches about 10 ms apart, in the order they were logged:
  // a slow or blocked destination holds up no thread that logs. A line that
  // does not fit in the queue is dropped and counted; where the gap was, the
  // writer then writes one INFO line of the target "tarnwick" saying how many
  // lines were left out, e.g. "3 log lines were left out: standard output
  // was not read". The lines that fit are written whole and in order.
  kQueued,
  // On the thread that logs, before the log call returns.
  kDirect,
};

// Installs the process-wide sink on standard output from the environment
// (`SPDLOG_LEVEL`, `NO_COLOR`) and routes gRPC's own log lines to the target
// "grpc". Warns on standard error about each directive it cannot parse.
// Lines are queued (LogDelivery::kQueued): call FlushLog() before the
// process exits. gRPC's lines of level error are written, with every line
// logged before them, before gRPC's log call returns, as gRPC may abort the
// process right after one (a failed assertion); that call waits at most
// kGrpcErrorWait for a destination that does not take them, and after a
// wait that timed out no such call waits again until the writer has
// written more. Call once, before any other thread logs.
void InstallLogging();

// How long a log call of gRPC's of level error waits for its line to be
// written (see InstallLogging()).
inline constexpr std::chrono::milliseconds kGrpcErrorWait{500};

// Receives each formatted line (line feed included), one line at a time in
// the order logged; on the log's own thread when lines are queued.
using LogLineWriter = std::function<void(std::string_view line)>;

// As InstallLogging(), with the settings and the destination given: for
// tests, which capture the lines. Warnings still go to standard error. With
// LogDelivery::kQueued, gRPC's error lines are written before their log
// call returns, as InstallLogging() says.
void InstallLoggingTo(LogLineWriter writer, bool colour,
                      std::string_view filter_directives,
                      LogDelivery delivery = LogDelivery::kDirect);

// FlushLog() // Returns once every line logged before the call, on any
// thread, has been handed to the writer, a line that was left out as the
// line that says so; at once when logging is not installed. Waits as long
// as the writer takes. Thread-safe; never call it from a LogLineWriter.
void FlushLog();

// What a hidden text is replaced with in every line.
inline constexpr std::string_view kHiddenMark = "[hidden]";

// Adds `secret` (the token) to the texts that every line written from now on
// shows as kHiddenMark: as plain text, as its printable form with other bytes
// as ".", and as the space-separated hexadecimal bytes of gRPC's trace dumps.
// An empty `secret` is ignored. Thread-safe; call it before the text can
// reach any log call (before the upstream channel exists).
void HideInLog(std::string_view secret);

// Returns `message` with every hidden text replaced by kHiddenMark.
// Thread-safe.
std::string HideSecrets(std::string_view message);

// A text from outside (a caller's session id) longer than this many bytes is
// shortened in a log line, so that it costs a line a bounded size.
inline constexpr size_t kLogTextWholeBytes = 256;
// At most how many bytes of a shortened text a line shows.
inline constexpr size_t kLogTextShownBytes = 64;

// Returns `text` whole when it has at most kLogTextWholeBytes bytes; else its
// first kLogTextShownBytes bytes, fewer where that would cut a UTF-8
// character, then "..." and its length, e.g. "abc...[2097152 bytes]".
// Control characters are left for FormatLogLine() to escape.
std::string ShortLogText(std::string_view text);

// Writes one INFO event of the target "tarnwick". Thread-safe; each event is
// written as one whole line, or counted as left out by a queued log that is
// full. Never waits for a queued log's writer.
void LogInfo(std::string_view message);

}  // namespace tarnwick::proxy

#endif  // TARNWICK_PROXY_LOGGING_H_
