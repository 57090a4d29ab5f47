#include "proxy/logging.h"

#include <absl/base/thread_annotations.h>
#include <grpc/support/log.h>
#include <pthread.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tarnwick::proxy {
namespace {

std::optional<LogLevel> ParseLevel(std::string_view name) {
  static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
      {"trace", LogLevel::kTrace},  {"debug", LogLevel::kDebug},
      {"info", LogLevel::kInfo},    {"warn", LogLevel::kWarn},
      {"warning", LogLevel::kWarn}, {"error", LogLevel::kError},
      {"err", LogLevel::kError},    {"critical", LogLevel::kError},
      {"off", LogLevel::kOff},
  };
  for (const auto& [text, level] : kNames) {
    if (name.size() != text.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(name[i])) == text[i];
    }
    if (same) return level;
  }
  return std::nullopt;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

bool IsTargetName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                    c == ':' || c == '.';
    if (!ok) return false;
  }
  return true;
}

constexpr std::string_view LevelText(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return "TRACE";
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return " INFO";
    case LogLevel::kWarn:
      return " WARN";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kOff:
      break;
  }
  return "  OFF";
}

constexpr std::string_view LevelColour(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return "\x1b[35m";
    case LogLevel::kDebug:
      return "\x1b[34m";
    case LogLevel::kInfo:
      return "\x1b[32m";
    case LogLevel::kWarn:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

spdlog::level::level_enum ToSpdlog(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return spdlog::level::trace;
    case LogLevel::kDebug:
      return spdlog::level::debug;
    case LogLevel::kInfo:
      return spdlog::level::info;
    case LogLevel::kWarn:
      return spdlog::level::warn;
    case LogLevel::kError:
      return spdlog::level::err;
    case LogLevel::kOff:
      break;
  }
  return spdlog::level::off;
}

LogLevel FromSpdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return LogLevel::kTrace;
    case spdlog::level::debug:
      return LogLevel::kDebug;
    case spdlog::level::info:
      return LogLevel::kInfo;
    case spdlog::level::warn:
      return LogLevel::kWarn;
    default:
      return LogLevel::kError;
  }
}

// The texts HideInLog() was given, each in every form a line may show it in,
// longest first so that a hexadecimal dump is replaced before a token that
// could be read inside it.
class HiddenTexts {
 public:
  void Add(std::string_view secret) {
    if (secret.empty()) return;
    std::vector<std::string> forms = {std::string(secret),
                                      HexDump(secret, "0123456789abcdef"),
                                      HexDump(secret, "0123456789ABCDEF")};
    // gRPC's dumps print bytes outside 0x20-0x7e as ".".
    std::string printable(secret);
    for (char& c : printable) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte > 0x7e) c = '.';
    }
    if (printable != secret) forms.push_back(std::move(printable));
    const std::lock_guard<std::mutex> lock(mu_);
    for (std::string& form : forms) {
      if (std::find(forms_.begin(), forms_.end(), form) == forms_.end()) {
        forms_.push_back(std::move(form));
      }
    }
    std::stable_sort(forms_.begin(), forms_.end(),
                     [](const std::string& a, const std::string& b) {
                       return a.size() > b.size();
                     });
  }

  std::string Hide(std::string_view message) const {
    std::string out(message);
    const std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& form : forms_) {
      for (size_t at = out.find(form); at != std::string::npos;
           at = out.find(form, at + kHiddenMark.size())) {
        out.replace(at, form.size(), kHiddenMark);
      }
    }
    return out;
  }

 private:
  static std::string HexDump(std::string_view bytes, const char* digits) {
    std::string dump;
    for (char c : bytes) {
      const auto byte = static_cast<unsigned char>(c);
      if (!dump.empty()) dump += ' ';
      dump += digits[byte >> 4];
      dump += digits[byte & 0xf];
    }
    return dump;
  }

  mutable std::mutex mu_;
  std::vector<std::string> forms_ ABSL_GUARDED_BY(mu_);
};

HiddenTexts& GlobalHiddenTexts() {
  static HiddenTexts* texts = new HiddenTexts();  // never destroyed: at exit
  return *texts;
}

// One event waiting to be written: formatted by the writer, off the thread
// that logged it; the time is the moment it was logged.
struct QueuedEvent {
  std::chrono::system_clock::time_point time;
  LogLevel level;
  std::string target;
  std::string message;
};

// Events waiting for the log's own writer thread. The thread that logs only
// appends under a short lock. It wakes the writer only when the writer is
// deeply asleep: after writing a batch the writer lingers for kLinger, so
// under steady traffic it wakes on that timer and writes everything that has
// come, instead of being woken once per line (a wake-up per call costs more
// on these machines than the call's own work).
//
// Threading: Push() and Flush() from any thread. Lifetime: the writer
// thread ends only when the queue is destroyed, after writing what is left.
class LineQueue {
 public:
  LineQueue(LogLineWriter writer, bool colour,
            std::function<void()> after_batch)
      : writer_(std::move(writer)),
        colour_(colour),
        after_batch_(std::move(after_batch)),
        thread_([this] { Run(); }) {}

  ~LineQueue() {
    {
      const std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    wake_writer_.notify_one();
    thread_.join();
  }

  // Push() // Queues `event`; waits while kLogQueueLines events wait
  // already, so that no line is ever dropped.
  void Push(QueuedEvent event) ABSL_LOCKS_EXCLUDED(mu_) {
    std::unique_lock<std::mutex> lock(mu_);
    if (waiting_.size() >= kLogQueueLines) {
      wake_writer_.notify_one();
      room_.wait(lock, [this] { return waiting_.size() < kLogQueueLines; });
    }
    waiting_.push_back(std::move(event));
    ++pushed_;
    const bool wake = writer_asleep_;
    writer_asleep_ = false;
    lock.unlock();
    if (wake) wake_writer_.notify_one();
  }

  // Flush() // Returns once every event pushed before the call is written.
  void Flush() ABSL_LOCKS_EXCLUDED(mu_) {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t target = pushed_;
    if (written_ >= target) return;
    flush_asked_ = true;
    wake_writer_.notify_one();
    room_.wait(lock, [&] { return written_ >= target; });
  }

 private:
  static constexpr std::chrono::milliseconds kLinger{10};

  void Run() ABSL_LOCKS_EXCLUDED(mu_) {
    pthread_setname_np(pthread_self(), "tarnwick-log");
    std::vector<QueuedEvent> batch;
    std::unique_lock<std::mutex> lock(mu_);
    bool lingered = false;
    while (true) {
      if (waiting_.empty()) {
        // Everything pushed is written: no flush waits.
        flush_asked_ = false;
        if (stopping_) return;
        if (!lingered) {
          // Nobody notifies a lingering writer but a flush, a full queue or
          // the end: lines that come meanwhile wait for the timer.
          wake_writer_.wait_for(lock, kLinger, [this] {
            return flush_asked_ || stopping_ ||
                   waiting_.size() >= kLogQueueLines;
          });
          lingered = true;
          continue;
        }
        writer_asleep_ = true;
        wake_writer_.wait(lock, [this] {
          return !waiting_.empty() || flush_asked_ || stopping_;
        });
        writer_asleep_ = false;
        continue;
      }
      batch.swap(waiting_);
      const uint64_t through = pushed_;
      flush_asked_ = false;
      lock.unlock();
      room_.notify_all();
      for (const QueuedEvent& event : batch) {
        writer_(FormatLogLine(event.time, event.level, event.target,
                              HideSecrets(event.message), colour_));
      }
      if (after_batch_) after_batch_();
      batch.clear();
      lock.lock();
      written_ = through;
      room_.notify_all();
      lingered = false;
    }
  }

  const LogLineWriter writer_;
  const bool colour_;
  const std::function<void()> after_batch_;
  std::mutex mu_;
  std::condition_variable wake_writer_;
  // Room in the queue, and flushes completed.
  std::condition_variable room_;
  std::vector<QueuedEvent> waiting_ ABSL_GUARDED_BY(mu_);
  uint64_t pushed_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t written_ ABSL_GUARDED_BY(mu_) = 0;
  bool writer_asleep_ ABSL_GUARDED_BY(mu_) = false;
  bool flush_asked_ ABSL_GUARDED_BY(mu_) = false;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  // Started last: it uses every member above.
  std::thread thread_;
};

// Hands each event to the queue when there is one, else formats and writes
// it at once; spdlog's base_sink serialises calls.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LineSink(LogLineWriter writer, bool colour, LineQueue* queue)
      : writer_(std::move(writer)), colour_(colour), queue_(queue) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view target(msg.logger_name.data(),
                                  msg.logger_name.size());
    const std::string_view message(msg.payload.data(), msg.payload.size());
    if (queue_ != nullptr) {
      queue_->Push(QueuedEvent{msg.time, FromSpdlog(msg.level),
                               std::string(target), std::string(message)});
      return;
    }
    writer_(FormatLogLine(msg.time, FromSpdlog(msg.level), target,
                          HideSecrets(message), colour_));
  }
  void flush_() override {}

 private:
  const LogLineWriter writer_;
  const bool colour_;
  LineQueue* const queue_;
};

struct Loggers {
  // The queue and its thread, when lines are queued. Like the loggers they
  // last as long as the process: a line gRPC logs while the process exits
  // still finds both.
  std::shared_ptr<LineQueue> queue;
  std::shared_ptr<LineSink> sink;
  std::shared_ptr<spdlog::logger> own;
  std::shared_ptr<spdlog::logger> grpc;
};

Loggers& GlobalLoggers() {
  static Loggers* loggers = new Loggers();  // never destroyed: used at exit
  return *loggers;
}

void RouteGrpcLog(gpr_log_func_args* args) {
  const auto& logger = GlobalLoggers().grpc;
  if (logger == nullptr || args == nullptr || args->message == nullptr) return;
  spdlog::level::level_enum level = spdlog::level::err;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = spdlog::level::debug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = spdlog::level::info;
  logger->log(level, spdlog::string_view_t(args->message));
}

}  // namespace

LogFilter LogFilter::Parse(std::string_view directives,
                           std::vector<std::string>* rejected) {
  LogFilter filter;
  while (!directives.empty()) {
    const size_t comma = directives.find(',');
    const std::string_view raw = directives.substr(0, comma);
    directives = comma == std::string_view::npos ? std::string_view()
                                                 : directives.substr(comma + 1);
    const std::string_view directive = Trim(raw);
    if (directive.empty()) continue;
    const size_t equals = directive.find('=');
    if (equals == std::string_view::npos) {
      if (auto level = ParseLevel(directive)) {
        filter.default_level_ = *level;
        continue;
      }
    } else {
      const std::string_view target = Trim(directive.substr(0, equals));
      const auto level = ParseLevel(Trim(directive.substr(equals + 1)));
      if (IsTargetName(target) && level) {
        filter.targets_[std::string(target)] = *level;
        continue;
      }
    }
    if (rejected != nullptr) rejected->emplace_back(directive);
  }
  filter.targets_[std::string(kLogTarget)] = LogLevel::kInfo;
  return filter;
}

LogLevel LogFilter::LevelFor(std::string_view target) const {
  const auto it = targets_.find(target);
  return it == targets_.end() ? default_level_ : it->second;
}

std::string EscapeLogMessage(std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(message.size());
  for (size_t i = 0; i < message.size(); ++i) {
    const auto byte = static_cast<unsigned char>(message[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else if (byte == 0xc2 && i + 1 < message.size() &&
               static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(message[i + 1]) <= 0x9f) {
      // U+0080..U+009F, the C1 controls, in their two-byte UTF-8 form.
      const auto code = static_cast<unsigned char>(message[++i]);
      out += "\\u{";
      out += kHex[code >> 4];
      out += kHex[code & 0xf];
      out += '}';
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

std::string FormatLogLine(std::chrono::system_clock::time_point time,
                          LogLevel level, std::string_view target,
                          std::string_view message, bool colour) {
  const auto since_epoch = time.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          since_epoch - seconds)
                          .count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec, static_cast<long long>(micros));

  std::string line;
  line.reserve(64 + target.size() + message.size());
  if (colour) line += kDim;
  line += stamp;
  if (colour) line += kReset;
  line += ' ';
  if (colour) line += LevelColour(level);
  line += LevelText(level);
  if (colour) line += kReset;
  line += ' ';
  if (colour) line += kDim;
  line += target;
  line += ':';
  if (colour) line += kReset;
  line += ' ';
  line += EscapeLogMessage(message);
  line += '\n';
  return line;
}

namespace {

// InstallLoggingTo(), with what the writer does after each batch of queued
// lines.
void Install(LogLineWriter writer, bool colour,
             std::string_view filter_directives, LogDelivery delivery,
             std::function<void()> after_batch) {
  std::vector<std::string> rejected;
  const LogFilter filter = LogFilter::Parse(filter_directives, &rejected);
  for (const std::string& directive : rejected) {
    std::fprintf(stderr,
                 "warning: ignoring invalid log filter directive \"%s\" in "
                 "%s\n",
                 EscapeLogMessage(directive).c_str(), kLogFilterVariable);
  }

  Loggers loggers;
  if (delivery == LogDelivery::kQueued) {
    loggers.queue = std::make_shared<LineQueue>(std::move(writer), colour,
                                                std::move(after_batch));
    writer = nullptr;
  }
  loggers.sink = std::make_shared<LineSink>(std::move(writer), colour,
                                            loggers.queue.get());
  loggers.own =
      std::make_shared<spdlog::logger>(std::string(kLogTarget), loggers.sink);
  loggers.own->set_level(ToSpdlog(filter.LevelFor(kLogTarget)));
  loggers.grpc =
      std::make_shared<spdlog::logger>(std::string(kGrpcTarget), loggers.sink);
  const LogLevel grpc_level = filter.LevelFor(kGrpcTarget);
  loggers.grpc->set_level(ToSpdlog(grpc_level));
  GlobalLoggers() = std::move(loggers);

  gpr_set_log_function(RouteGrpcLog);
  gpr_set_log_verbosity(grpc_level <= LogLevel::kDebug ? GPR_LOG_SEVERITY_DEBUG
                        : grpc_level == LogLevel::kInfo
                            ? GPR_LOG_SEVERITY_INFO
                            : GPR_LOG_SEVERITY_ERROR);
}

}  // namespace

void InstallLoggingTo(LogLineWriter writer, bool colour,
                      std::string_view filter_directives,
                      LogDelivery delivery) {
  Install(std::move(writer), colour, filter_directives, delivery, nullptr);
}

void InstallLogging() {
  const char* no_colour = std::getenv("NO_COLOR");
  const char* env = std::getenv(kLogFilterVariable);
  // A batch of lines leaves in one write.
  Install(
      [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
      },
      no_colour == nullptr || no_colour[0] == '\0', env == nullptr ? "" : env,
      LogDelivery::kQueued, [] { std::fflush(stdout); });
}

void FlushLog() {
  const Loggers& loggers = GlobalLoggers();
  if (loggers.queue != nullptr) loggers.queue->Flush();
}

void HideInLog(std::string_view secret) { GlobalHiddenTexts().Add(secret); }

std::string HideSecrets(std::string_view message) {
  return GlobalHiddenTexts().Hide(message);
}

void LogInfo(std::string_view message) {
  const auto& logger = GlobalLoggers().own;
  if (logger == nullptr) return;
  logger->log(spdlog::level::info,
              spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace tarnwick::proxy
