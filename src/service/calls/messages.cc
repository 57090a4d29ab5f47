#include "service/calls/messages.h"

#include <grpcpp/support/client_callback.h>

#include <cstdint>
#include <utility>

#include "service/calls/local_call.h"

namespace tarnwick::service {

grpc::Status ToGrpcStatus(const absl::Status& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code()),
                      std::string(status.message()));
}

std::optional<grpc::Status> CheckRequestSize(const grpc::ByteBuffer& message) {
  if (message.Length() <= kMaxRequestBytes) return std::nullopt;
  return grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                      "Error, decoded message length too large: found " +
                          std::to_string(message.Length()) +
                          " bytes, the limit is: " +
                          std::to_string(kMaxRequestBytes) + " bytes");
}

grpc::Status NotReady() {
  return grpc::Status(grpc::StatusCode::UNKNOWN,
                      "Service was not ready: transport error");
}

grpc::Status TimeoutExpired() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "Timeout expired");
}

bool IsTrailersOnly(grpc::ClientContext& context) {
  // The callback API's own test is public on its reactors, so one stands in
  // as the probe.
  static const grpc::ClientUnaryReactor probe{};
  return probe.InternalTrailersOnly(context.c_call());
}

ReplyPass::ReplyPass(const google::protobuf::Descriptor& type,
                     bool restores_session)
    : type_(type) {
  if (restores_session) {
    relay_.emplace(
        type,
        static_cast<uint32_t>(type.FindFieldByName("session_id")->number()),
        static_cast<uint32_t>(
            type.FindFieldByName("server_side_session_id")->number()));
  }
}

absl::StatusOr<grpc::ByteBuffer> ReplyPass::Pass(
    grpc::ByteBuffer& reply, std::string_view caller_session_id,
    const std::atomic<bool>& abandoned, std::string& server_side_session_id) {
  if (relay_.has_value()) {
    return relay_->Relay(reply, caller_session_id, &abandoned,
                         /*replaced=*/nullptr, &server_side_session_id);
  }
  server_side_session_id.clear();
  if (absl::Status checked = wire::Check(type_, reply, &abandoned);
      !checked.ok()) {
    return checked;
  }
  return std::move(reply);
}

}  // namespace tarnwick::service
