#include "proxy/logging/grpc_lines.h"

#include <grpc/support/log.h>
#include <spdlog/logger.h>

#include <utility>

namespace tarnwick::proxy {
namespace {

struct GrpcRoute {
  // Like the loggers they last as long as the process: a line gRPC logs
  // while the process exits still finds both.
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<LineQueue> queue;
};

GrpcRoute& GlobalGrpcRoute() {
  static GrpcRoute* route = new GrpcRoute();  // never destroyed: used at exit
  return *route;
}

void RouteGrpcLog(gpr_log_func_args* args) {
  const auto& logger = GlobalGrpcRoute().logger;
  if (logger == nullptr || args == nullptr || args->message == nullptr) return;
  spdlog::level::level_enum level = spdlog::level::err;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = spdlog::level::debug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = spdlog::level::info;
  logger->log(level, spdlog::string_view_t(args->message));
  // gRPC may abort the process as soon as this returns.
  const auto& queue = GlobalGrpcRoute().queue;
  if (level == spdlog::level::err && queue != nullptr &&
      logger->should_log(level)) {
    queue->FlushWithin(kGrpcErrorWait);
  }
}

}  // namespace

void RouteGrpcLines(std::shared_ptr<spdlog::logger> logger, LogLevel level,
                    std::shared_ptr<LineQueue> queue) {
  GlobalGrpcRoute() = {std::move(logger), std::move(queue)};
  gpr_set_log_function(RouteGrpcLog);
  gpr_set_log_verbosity(level <= LogLevel::kDebug  ? GPR_LOG_SEVERITY_DEBUG
                        : level == LogLevel::kInfo ? GPR_LOG_SEVERITY_INFO
                                                   : GPR_LOG_SEVERITY_ERROR);
}

}  // namespace tarnwick::proxy
