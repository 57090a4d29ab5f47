#ifndef TARNWICK_PROXY_LOGGING_LEVEL_FILTER_H_
#define TARNWICK_PROXY_LOGGING_LEVEL_FILTER_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Which lines of which target are written: the levels, the targets and the
// filter read from the environment variable in its `SPDLOG_LEVEL` syntax.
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

}  // namespace tarnwick::proxy

#endif  // TARNWICK_PROXY_LOGGING_LEVEL_FILTER_H_
