#ifndef TARNWICK_PROXY_STARTUP_H_
#define TARNWICK_PROXY_STARTUP_H_

#include <grpcpp/server.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "proxy/command_line.h"
#include "proxy/proxy_service.h"
#include "proxy/result.h"
#include "service/spark_connect_server.h"

namespace tarnwick::proxy {

// A failed start-up, in the form the report prints after "Error: ".
struct StartupError {
  std::string debug;
};

// The local server serving the dispatcher. Destroying it shuts the server
// down and waits until every call has ended, upstream halves included.
class LocalServer {
 public:
  LocalServer(std::shared_ptr<ProxyService> service,
              std::unique_ptr<service::SparkConnectServiceServer> dispatcher,
              std::unique_ptr<grpc::Server> server, int port)
      : service_(std::move(service)),
        dispatcher_(std::move(dispatcher)),
        server_(std::move(server)),
        port_(port) {}
  ~LocalServer() {
    // Calls still open are cancelled at once rather than waited for; calls
    // may outlive their local half while upstream ends, and the service and
    // its channel must outlive them.
    dispatcher_->Stop(*server_);
  }

  // The port actually bound (differs from the configured one only for 0).
  int port() const { return port_; }
  const std::shared_ptr<ProxyService>& service() const { return service_; }
  // Blocks until the server is shut down from another thread.
  void Wait() { server_->Wait(); }

 private:
  // The server refers to the dispatcher, which refers to the service: keep
  // them declared in this order so they are destroyed server first.
  std::shared_ptr<ProxyService> service_;
  std::unique_ptr<service::SparkConnectServiceServer> dispatcher_;
  std::unique_ptr<grpc::Server> server_;
  int port_;
};

// Binds "<listen_address>:<port>" (SO_REUSEPORT off) and serves the
// dispatcher for `service`, its calls tuned by `settings`. On failure returns
// the operating system's error.
[[nodiscard]] Result<std::unique_ptr<LocalServer>, StartupError> ServeLocally(
    std::shared_ptr<ProxyService> service, const std::string& listen_address,
    uint16_t port, const service::CallSettings& settings = {});

// Sets what gRPC reads from the environment when it starts (the system
// resolver). Call before any other gRPC use.
void PrepareGrpcEnvironment();

// The whole program after the runtime exists: logging (libprotobuf's
// silenced), command line, checks, service, announcements, bind, serve. Returns
// the exit status; serves until the process is ended when start-up succeeds.
int RunProxy(const std::vector<std::string>& arguments);

}  // namespace tarnwick::proxy

#endif  // TARNWICK_PROXY_STARTUP_H_
