/*
 * Runs the proxy under test inside the test process and connects clients to it. Start does the
 * process-wide set-up first, writes the CA to a temporary directory, creates the service with a
 * view of the environment that names that CA, then puts a server in front of it. A failure to
 * create or serve is recorded against the test and discards the half-built proxy. NewStub goes
 * through NewChannel, so both wait for the connection.
 */
#include "support/in_process_proxy.h"

#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <variant>

#include "proxy/idle_memory.h"
#include "proxy/logging.h"
#include "proxy/proxy_service.h"
#include "proxy/startup.h"
#include "support/captured_log.h"
#include "support/local_channel.h"

namespace tarnwick::test_support {

void InitProcess() {
  // The initialiser of a local static runs once and concurrent callers wait for it, so set-up has
  // finished whenever this returns.
  static const bool done = [] {
    // The binary's allocator policy, before any thread: without it, glibc
    // unmapping a huge reply's blocks holds up the proxy's event thread.
    proxy::SetAllocatorPolicy();
    proxy::PrepareGrpcEnvironment();
    // Held for the process: without it gRPC shuts down and starts again
    // each time a test has destroyed its last gRPC object.
    grpc_init();
    // Queued, as the binary's: CapturedLog waits for the lines it reads.
    proxy::InstallLoggingTo(
        [](std::string_view line) { CapturedLog::Get().Append(line); },
        /*colour=*/false, "", proxy::LogDelivery::kQueued);
    return true;
  }();
  (void)done;
}

std::unique_ptr<InProcessProxy> InProcessProxy::Start(int upstream_port) {
  return Start(upstream_port, Options());
}

std::unique_ptr<InProcessProxy> InProcessProxy::Start(int upstream_port,
                                                      Options options) {
  InitProcess();
  std::unique_ptr<InProcessProxy> proxy(new InProcessProxy());
  const std::string ca_file = proxy->trust_.WriteFile(
      "ca.pem",
      options.ca_cert.empty() ? Certificates().ca_cert : options.ca_cert);
  const std::string empty_dir = proxy->trust_.MakeDir("no-certs");
  proxy::UpstreamOptions upstream;
  upstream.port = static_cast<uint16_t>(upstream_port);
  upstream.keepalive = options.keepalive;
  // Captures copies of both paths, since the locals end with Start; the pointers returned stay
  // valid as long as this closure does. Other names read as unset, whatever the real environment
  // holds.
  upstream.env = [ca_file, empty_dir](const char* name) -> const char* {
    if (std::string_view(name) == "SSL_CERT_FILE") return ca_file.c_str();
    if (std::string_view(name) == "SSL_CERT_DIR") return empty_dir.c_str();
    return nullptr;
  };
  auto created =
      proxy::ProxyService::Create("127.0.0.1", std::move(options.token),
                                  std::move(options.cluster_id), upstream);
  if (!created.ok()) {
    ADD_FAILURE() << "ProxyService::Create: " << created.error().Debug();
    return nullptr;
  }
  proxy->service_ = *std::move(created);
  // Port 0 lets the system pick a free port, so the real number has to come from the running
  // server.
  auto served =
      proxy::ServeLocally(proxy->service_, "127.0.0.1", 0, options.calls);
  if (!served.ok()) {
    ADD_FAILURE() << "ServeLocally: " << served.error().debug;
    return nullptr;
  }
  proxy->server_ = *std::move(served);
  proxy->port_ = proxy->server_->port();
  return proxy;
}

InProcessProxy::~InProcessProxy() = default;

const std::string& InProcessProxy::session_id() const {
  return service_->session_id();
}

std::shared_ptr<grpc::Channel> InProcessProxy::NewChannel(
    bool deadline_checks) const {
  auto channel = LocalChannel(port_, deadline_checks);
  // EXPECT, not ASSERT: after a failure the unconnected channel is still returned.
  EXPECT_TRUE(channel->WaitForConnected(CallDeadline()))
      << "cannot connect to the proxy";
  return channel;
}

std::unique_ptr<Stub> InProcessProxy::NewStub(bool deadline_checks) const {
  return spark::connect::SparkConnectService::NewStub(
      NewChannel(deadline_checks));
}

}  // namespace tarnwick::test_support
