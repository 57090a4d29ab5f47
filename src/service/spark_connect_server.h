#ifndef TARNWICK_SERVICE_SPARK_CONNECT_SERVER_H_
#define TARNWICK_SERVICE_SPARK_CONNECT_SERVER_H_

#include <grpcpp/generic/async_generic_service.h>

#include <memory>

#include "service/forwarding_context.h"
#include "service/live_calls.h"

namespace tarnwick::service {

// The dispatcher: the local server's only service. It routes each call by
// its path to one of the ten operations and answers every other path with
// status 12 and no message. Holds the forwarding context for the server's
// life and hands it to every reactor; gRPC calls CreateReactor from any of
// its threads. Must outlive every reactor it created: after the server's
// Shutdown(), WaitForCallsToEnd() blocks until the last one is gone.
class SparkConnectServiceServer final : public grpc::CallbackGenericService {
 public:
  explicit SparkConnectServiceServer(
      std::shared_ptr<const ForwardingContext> service)
      : service_(std::move(service)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override;

  // WaitForCallsToEnd() // Blocks until every forwarding reactor has been
  // deleted. Call after the server has stopped taking calls.
  void WaitForCallsToEnd() { live_.WaitForNone(); }

 private:
  const std::shared_ptr<const ForwardingContext> service_;
  LiveCalls live_;
};

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_SPARK_CONNECT_SERVER_H_
