#include "service/spark_connect_server.h"

#include <array>
#include <string_view>

#include "service/call_handlers.h"
#include "service/operations.h"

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

using Factory = grpc::
    ServerGenericBidiReactor* (*)(grpc::GenericCallbackServerContext*,
                                  std::shared_ptr<const ForwardingContext>,
                                  LiveCalls&);

struct Route {
  std::string_view path;
  Factory factory;
};

// The ten methods, in the order of the service definition.
constexpr std::array<Route, 10> kRoutes = {{
    {ExecutePlanSvc::kPath, &NewServerStreamingCall<ExecutePlanSvc>},
    {AnalyzePlanSvc::kPath, &NewUnaryCall<AnalyzePlanSvc>},
    {ConfigSvc::kPath, &NewUnaryCall<ConfigSvc>},
    {AddArtifactsSvc::kPath, &NewAddArtifactsCall},
    {ArtifactStatusSvc::kPath, &NewUnaryCall<ArtifactStatusSvc>},
    {InterruptSvc::kPath, &NewUnaryCall<InterruptSvc>},
    {ReattachExecuteSvc::kPath, &NewServerStreamingCall<ReattachExecuteSvc>},
    {ReleaseExecuteSvc::kPath, &NewUnaryCall<ReleaseExecuteSvc>},
    {ReleaseSessionSvc::kPath, &NewUnaryCall<ReleaseSessionSvc>},
    {FetchErrorDetailsSvc::kPath, &NewUnaryCall<FetchErrorDetailsSvc>},
}};

}  // namespace

static Factory FindRoute(std::string_view path) {
  // The query is not part of the path; the rest must match exactly.
  path = path.substr(0, path.find('?'));
  for (const Route& route : kRoutes) {
    if (route.path == path) return route.factory;
  }
  return nullptr;
}

grpc::ServerGenericBidiReactor* SparkConnectServiceServer::CreateReactor(
    grpc::GenericCallbackServerContext* context) {
  if (Factory factory = FindRoute(context->method())) {
    return factory(context, service_, live_);
  }
  return new ImmediateStatusReactor(
      grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
}

}  // namespace tarnwick::service
