#include "service/spark_connect_server.h"

namespace tarnwick::service {
namespace {

// Answers a call at once with a fixed status.
class ImmediateStatusReactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit ImmediateStatusReactor(grpc::Status status) {
    Finish(std::move(status));
  }
  void OnDone() override { delete this; }
};

}  // namespace

grpc::ServerGenericBidiReactor* SparkConnectServiceServer::CreateReactor(
    grpc::GenericCallbackServerContext* /*context*/) {
  return new ImmediateStatusReactor(
      grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
}

}  // namespace tarnwick::service
