#ifndef TARNWICK_PROXY_LOGGING_GRPC_LINES_H_
#define TARNWICK_PROXY_LOGGING_GRPC_LINES_H_

#include <chrono>
#include <memory>

#include "proxy/logging/level_filter.h"
#include "proxy/logging/line_queue.h"

// Only declared: spdlog is the log's own dependency, and the code that
// includes logging.h builds without its headers.
namespace spdlog {
class logger;
}  // namespace spdlog

// gRPC's own log lines, which it would write to standard error, led into
// the log under the target "grpc".
namespace tarnwick::proxy {

// How long a log call of gRPC's of level error waits for its line to be
// written (see RouteGrpcLines()).
inline constexpr std::chrono::milliseconds kGrpcErrorWait{500};

// Hands every line gRPC logs from now on to `logger`, and tells gRPC to
// produce only the lines `level` lets through. With a `queue` (the one
// `logger`'s sink writes to), a line of level error is written, with every
// line logged before it, before gRPC's log call returns, as gRPC may abort
// the process right after one (a failed assertion); that call waits at most
// kGrpcErrorWait for a destination that does not take them, and after a
// wait that timed out no such call waits again until the writer has written
// more. Both are kept for the life of the process, or until the next call.
// Call before any other thread logs.
void RouteGrpcLines(std::shared_ptr<spdlog::logger> logger, LogLevel level,
                    std::shared_ptr<LineQueue> queue);

}  // namespace tarnwick::proxy

#endif  // TARNWICK_PROXY_LOGGING_GRPC_LINES_H_
