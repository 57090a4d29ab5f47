#include "proxy/proxy_service.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <uuid/uuid.h>

#include "proxy/logging.h"
#include "proxy/trust_store.h"
#include "proxy/upstream_address.h"

namespace tarnwick::proxy {
namespace {

constexpr std::string_view kTransportError = "transport error";

grpc::ChannelArguments UpstreamChannelArguments() {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(service::kMaxReplyBytes);
  args.SetMaxSendMessageSize(-1);
  // Deadlines are timed by the forwarding code itself; compression is never
  // used in either direction.
  args.SetInt(GRPC_ARG_ENABLE_DEADLINE_CHECKS, 0);
  args.SetInt(GRPC_ARG_ENABLE_PER_MESSAGE_COMPRESSION, 0);
  // A retried call would buffer whole requests; calls pass through once.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  return args;
}

// Waits until the channel is connected or has failed its first attempt.
bool ConnectOnce(grpc::Channel& channel) {
  grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
  while (true) {
    if (state == GRPC_CHANNEL_READY) return true;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE ||
        state == GRPC_CHANNEL_SHUTDOWN) {
      return false;
    }
    channel.WaitForStateChange(state, gpr_inf_future(GPR_CLOCK_MONOTONIC));
    state = channel.GetState(/*try_to_connect=*/true);
  }
}

}  // namespace

std::string NewSessionId() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  return std::string(text, 36);
}

std::variant<std::shared_ptr<ProxyService>, ProxyError> ProxyService::Create(
    std::string_view host, std::string token,
    std::optional<std::string> cluster_id, const UpstreamOptions& options) {
  const std::string trimmed = TrimHost(host);
  const std::string address =
      "https://" + trimmed + ":" + std::to_string(options.port);
  LogInfo("Connecting to Databricks at " + trimmed + "...");

  auto parsed = ParseUpstreamAddress(address);
  if (auto* error = std::get_if<AddressError>(&parsed)) {
    return ProxyError::Connection(error->text);
  }
  const auto& endpoint = std::get<UpstreamEndpoint>(parsed);
  if (!IsValidServerName(endpoint)) {
    return ProxyError::Connection(std::string(kTransportError));
  }
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = LoadSystemRootCertificates(options.env);
  // An empty root text would make gRPC fall back to its own bundle.
  if (tls.pem_root_certs.empty()) {
    return ProxyError::Connection(std::string(kTransportError));
  }
  grpc::ChannelArguments args = UpstreamChannelArguments();
  // The target names the host already; the override keeps IPv6 literals
  // verifiable against the certificate.
  args.SetSslTargetNameOverride(endpoint.host);
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(
      endpoint.Target(), grpc::SslCredentials(tls), args);
  if (channel == nullptr || !ConnectOnce(*channel)) {
    return ProxyError::Connection(std::string(kTransportError));
  }

  std::string session_id = NewSessionId();
  const char* mode = cluster_id.has_value() ? "cluster" : "serverless";
  LogInfo(std::string("Connected to Databricks (") + mode +
          " mode), session_id: " + session_id);
  return std::make_shared<ProxyService>(
      std::move(token), std::move(session_id), std::move(cluster_id),
      service::SparkConnectServiceClient(std::move(channel)));
}

}  // namespace tarnwick::proxy
