#ifndef TARNWICK_SERVICE_OPERATIONS_H_
#define TARNWICK_SERVICE_OPERATIONS_H_

#include <string_view>

// The generated message types are only named here: a file that uses one
// includes its header, so that the others do not compile it.
namespace spark::connect {
class AddArtifactsRequest;
class AddArtifactsResponse;
class AnalyzePlanRequest;
class AnalyzePlanResponse;
class ArtifactStatusesRequest;
class ArtifactStatusesResponse;
class ConfigRequest;
class ConfigResponse;
class ExecutePlanRequest;
class ExecutePlanResponse;
class FetchErrorDetailsRequest;
class FetchErrorDetailsResponse;
class InterruptRequest;
class InterruptResponse;
class ReattachExecuteRequest;
class ReleaseExecuteRequest;
class ReleaseExecuteResponse;
class ReleaseSessionRequest;
class ReleaseSessionResponse;
}  // namespace spark::connect

namespace tarnwick::service {

// How a method's messages travel.
enum class CallShape { kUnary, kServerStreaming, kClientStreaming };

// One wrapper per operation of the service: the method, its message types
// and how its messages travel. Every one swaps the caller's session id for
// the proxy's in its requests and restores the caller's in its replies.
// Stateless; the call handlers are templates over these.
#define TARNWICK_OPERATION(Name, Method, RequestType, ResponseType, Shape) \
  struct Name {                                                            \
    using Request = spark::connect::RequestType;                           \
    using Response = spark::connect::ResponseType;                         \
    static constexpr std::string_view kMethod = #Method;                   \
    static constexpr std::string_view kPath =                              \
        "/spark.connect.SparkConnectService/" #Method;                     \
    static constexpr CallShape kShape = CallShape::Shape;                  \
  }

TARNWICK_OPERATION(ExecutePlanSvc, ExecutePlan, ExecutePlanRequest,
                   ExecutePlanResponse, kServerStreaming);
TARNWICK_OPERATION(AnalyzePlanSvc, AnalyzePlan, AnalyzePlanRequest,
                   AnalyzePlanResponse, kUnary);
TARNWICK_OPERATION(ConfigSvc, Config, ConfigRequest, ConfigResponse, kUnary);
TARNWICK_OPERATION(AddArtifactsSvc, AddArtifacts, AddArtifactsRequest,
                   AddArtifactsResponse, kClientStreaming);
TARNWICK_OPERATION(ArtifactStatusSvc, ArtifactStatus, ArtifactStatusesRequest,
                   ArtifactStatusesResponse, kUnary);
TARNWICK_OPERATION(InterruptSvc, Interrupt, InterruptRequest, InterruptResponse,
                   kUnary);
TARNWICK_OPERATION(ReattachExecuteSvc, ReattachExecute, ReattachExecuteRequest,
                   ExecutePlanResponse, kServerStreaming);
TARNWICK_OPERATION(ReleaseExecuteSvc, ReleaseExecute, ReleaseExecuteRequest,
                   ReleaseExecuteResponse, kUnary);
TARNWICK_OPERATION(ReleaseSessionSvc, ReleaseSession, ReleaseSessionRequest,
                   ReleaseSessionResponse, kUnary);
TARNWICK_OPERATION(FetchErrorDetailsSvc, FetchErrorDetails,
                   FetchErrorDetailsRequest, FetchErrorDetailsResponse, kUnary);

#undef TARNWICK_OPERATION

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_OPERATIONS_H_
