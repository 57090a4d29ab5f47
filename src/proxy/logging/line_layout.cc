#include "proxy/logging/line_layout.h"

#include <cstdio>
#include <ctime>

namespace tarnwick::proxy {
namespace {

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

}  // namespace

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

}  // namespace tarnwick::proxy
