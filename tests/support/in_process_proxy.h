// The proxy under test in this process: its service forwarding to an
// upstream on 127.0.0.1, served on 127.0.0.1:0. The only support file that
// uses the proxy library itself.
#ifndef TARNWICK_TESTS_SUPPORT_IN_PROCESS_PROXY_H_
#define TARNWICK_TESTS_SUPPORT_IN_PROCESS_PROXY_H_

#include <grpcpp/channel.h>

#include <memory>
#include <optional>
#include <string>

#include "proxy/proxy_service.h"
#include "service/calls/local_call.h"
#include "spark/connect/base.grpc.pb.h"
#include "support/constants.h"
#include "support/test_certs.h"

namespace tarnwick::proxy {
class LocalServer;
}  // namespace tarnwick::proxy

namespace tarnwick::test_support {

using Stub = spark::connect::SparkConnectService::Stub;

// Once per process, before any gRPC use (any fake upstream too): sets the
// environment gRPC reads at start, holds gRPC initialised for the process
// and sends the proxy's log to CapturedLog. Idempotent and thread-safe.
void InitProcess();

// A proxy service forwarding to 127.0.0.1:<upstream port>, trusting only
// one CA, served on 127.0.0.1:0. Any thread may use it; destroying it shuts
// the local server down, so calls must have ended or be cancelled.
class InProcessProxy {
 public:
  struct Options {
    std::string token = kSecretToken;
    std::optional<std::string> cluster_id;
    // The only CA the proxy trusts; the shared Certificates()' when empty.
    std::string ca_cert;
    // How the upstream connection is watched; the program's own values
    // unless a test scales them down.
    proxy::Keepalive keepalive;
    // The upload budget and the deadline clock, likewise.
    service::CallSettings calls;
  };

  // Returns null, having failed the test, when the service cannot be built
  // or served.
  static std::unique_ptr<InProcessProxy> Start(int upstream_port,
                                               Options options);
  static std::unique_ptr<InProcessProxy> Start(int upstream_port);
  ~InProcessProxy();
  InProcessProxy(const InProcessProxy&) = delete;
  InProcessProxy& operator=(const InProcessProxy&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The proxy's own session id, sent upstream with every call.
  const std::string& session_id() const;

  // A LocalChannel() to the proxy, connected before it is returned: a call
  // on a channel whose first connection attempt failed would fail at once
  // instead of waiting.
  std::shared_ptr<grpc::Channel> NewChannel(bool deadline_checks = true) const;
  std::unique_ptr<Stub> NewStub(bool deadline_checks = true) const;

 private:
  InProcessProxy() = default;

  TempDir trust_;
  // The server refers to the service: declared first, destroyed last.
  std::shared_ptr<proxy::ProxyService> service_;
  std::unique_ptr<proxy::LocalServer> server_;
  int port_ = 0;
};

}  // namespace tarnwick::test_support

#endif  // TARNWICK_TESTS_SUPPORT_IN_PROCESS_PROXY_H_
