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
  // For the line that reports lines left out: how many; 0 for all others.
  uint64_t left_out = 0;
};

size_t QueuedBytes(const QueuedEvent& event) {
  return event.target.size() + event.message.size() + kLogEventBytes;
}

std::string LeftOutMessage(uint64_t count) {
  return std::to_string(count) +
         (count == 1 ? " log line was left out" : " log lines were left out") +
         ": standard output was not read";
}

// Events waiting for the log's own writer thread, at most kLogQueueBytes of
// them counting those in the batch being written. The thread that logs only
// appends under a short lock, or counts the event as left out when it does
// not fit: it never waits for the writer. It wakes the writer only when the
// writer is deeply asleep or the queue fills up: after writing a batch the
// writer lingers for kLinger, so under steady traffic it wakes on that timer
// and writes everything that has come, instead of being woken once per line
// (a wake-up per call costs more on these machines than the call's own
// work).
//
// Lines left out make a gap, reported by one line in its place: queued
// before the next event that fits, or by the writer once it has written
// everything before the gap.
//
// Threading: Push(), Flush() and FlushWithin() from any thread but the
// writer's. Lifetime: the writer thread ends only when the queue is
// destroyed, after writing what is left.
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

  // Push() // Queues `event`, or counts it as left out when it does not fit
  // beside what waits already.
  void Push(QueuedEvent event) ABSL_LOCKS_EXCLUDED(mu_) {
    const size_t bytes = QueuedBytes(event);
    std::unique_lock<std::mutex> lock(mu_);
    if (waiting_bytes_ + writing_bytes_ + bytes > kLogQueueBytes) {
      ++left_out_;
    } else {
      CloseGap(event.time);
      Append(std::move(event), bytes);
    }
    const bool wake = writer_asleep_ || FillingUp();
    writer_asleep_ = false;
    lock.unlock();
    if (wake) wake_writer_.notify_one();
  }

  // Flush() // Returns once every event pushed before the call is written,
  // and the report of any left out after them.
  void Flush() ABSL_LOCKS_EXCLUDED(mu_) {
    std::unique_lock<std::mutex> lock(mu_);
    CloseGap(std::chrono::system_clock::now());
    const uint64_t target = pushed_;
    if (written_ >= target) return;
    flush_asked_ = true;
    wake_writer_.notify_one();
    room_.wait(lock, [&] { return written_ >= target; });
  }

  // FlushWithin() // As Flush(), waiting at most `limit`; returns whether
  // everything was written. Once a wait has timed out, returns at once until
  // the writer has finished another batch: a destination that takes nothing
  // costs one wait, not one for every call. Returns at once on the writer's
  // own thread.
  bool FlushWithin(std::chrono::milliseconds limit) ABSL_LOCKS_EXCLUDED(mu_) {
    std::unique_lock<std::mutex> lock(mu_);
    if (std::this_thread::get_id() == writer_id_) return false;
    CloseGap(std::chrono::system_clock::now());
    const uint64_t target = pushed_;
    if (written_ >= target) return true;
    if (stalled_at_ == written_) return false;
    flush_asked_ = true;
    wake_writer_.notify_one();
    if (room_.wait_for(lock, limit, [&] { return written_ >= target; })) {
      return true;
    }
    stalled_at_ = written_;
    return false;
  }

 private:
  static constexpr std::chrono::milliseconds kLinger{10};
  // What a batch's storage may keep for the next one: a burst's worth of
  // small events is not held for good.
  static constexpr size_t kKeptCapacity = 4096;

  // Whether the writer should write now rather than linger.
  bool FillingUp() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return waiting_bytes_ >= kLogQueueBytes / 2 || left_out_ > 0;
  }

  void Append(QueuedEvent event, size_t bytes)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    waiting_.push_back(std::move(event));
    waiting_bytes_ += bytes;
    ++pushed_;
  }

  // Queues the line reporting the events left out since the last event
  // queued, if any, or adds them to that line when it is the last queued. It
  // is queued even when the queue is full: there is at most one between two
  // other events.
  void CloseGap(std::chrono::system_clock::time_point time)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (left_out_ == 0) return;
    if (!waiting_.empty() && waiting_.back().left_out > 0) {
      waiting_.back().left_out += left_out_;
    } else {
      QueuedEvent report{time, LogLevel::kInfo, std::string(kLogTarget), "",
                         left_out_};
      const size_t bytes = QueuedBytes(report);
      Append(std::move(report), bytes);
    }
    left_out_ = 0;
  }

  void Run() ABSL_LOCKS_EXCLUDED(mu_) {
    pthread_setname_np(pthread_self(), "tarnwick-log");
    std::vector<QueuedEvent> batch;
    std::unique_lock<std::mutex> lock(mu_);
    writer_id_ = std::this_thread::get_id();
    bool lingered = false;
    while (true) {
      if (waiting_.empty() && left_out_ == 0) {
        // Everything pushed is written: no flush waits.
        flush_asked_ = false;
        if (stopping_) return;
        if (!lingered) {
          // Nobody notifies a lingering writer but a flush, a filling queue
          // or the end: lines that come meanwhile wait for the timer.
          wake_writer_.wait_for(lock, kLinger, [this] {
            return flush_asked_ || stopping_ || FillingUp();
          });
          lingered = true;
          continue;
        }
        writer_asleep_ = true;
        wake_writer_.wait(lock, [this] {
          return !waiting_.empty() || left_out_ > 0 || flush_asked_ ||
                 stopping_;
        });
        writer_asleep_ = false;
        continue;
      }
      // Everything before a gap at the end is written: report it now.
      if (waiting_.empty()) CloseGap(std::chrono::system_clock::now());
      batch.swap(waiting_);
      writing_bytes_ = waiting_bytes_;
      waiting_bytes_ = 0;
      const uint64_t through = pushed_;
      flush_asked_ = false;
      lock.unlock();
      for (const QueuedEvent& event : batch) {
        writer_(FormatLogLine(event.time, event.level, event.target,
                              event.left_out > 0
                                  ? LeftOutMessage(event.left_out)
                                  : HideSecrets(event.message),
                              colour_));
      }
      if (after_batch_) after_batch_();
      batch.clear();
      if (batch.capacity() > kKeptCapacity) {
        std::vector<QueuedEvent>().swap(batch);
      }
      lock.lock();
      written_ = through;
      writing_bytes_ = 0;
      room_.notify_all();
      lingered = false;
    }
  }

  const LogLineWriter writer_;
  const bool colour_;
  const std::function<void()> after_batch_;
  std::mutex mu_;
  std::condition_variable wake_writer_;
  // Flushes completed.
  std::condition_variable room_;
  std::vector<QueuedEvent> waiting_ ABSL_GUARDED_BY(mu_);
  // The bytes of the events in waiting_, and of those being written.
  size_t waiting_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  size_t writing_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  // Events left out since the last event queued.
  uint64_t left_out_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t pushed_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t written_ ABSL_GUARDED_BY(mu_) = 0;
  // written_ when a FlushWithin() last timed out.
  std::optional<uint64_t> stalled_at_ ABSL_GUARDED_BY(mu_);
  std::thread::id writer_id_ ABSL_GUARDED_BY(mu_);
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
  // gRPC may abort the process as soon as this returns.
  const auto& queue = GlobalLoggers().queue;
  if (level == spdlog::level::err && queue != nullptr &&
      logger->should_log(level)) {
    queue->FlushWithin(kGrpcErrorWait);
  }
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

std::string ShortLogText(std::string_view text) {
  if (text.size() <= kLogTextWholeBytes) return std::string(text);
  // A character is at most four bytes: back over at most three that
  // continue one.
  size_t cut = kLogTextShownBytes;
  const auto continues = [&](size_t at) {
    return (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80;
  };
  while (cut > kLogTextShownBytes - 3 && continues(cut)) --cut;
  if (continues(cut)) cut = kLogTextShownBytes;
  std::string out(text.substr(0, cut));
  out += "...[";
  out += std::to_string(text.size());
  out += " bytes]";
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
