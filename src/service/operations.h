#ifndef TARNWICK_SERVICE_OPERATIONS_H_
#define TARNWICK_SERVICE_OPERATIONS_H_

#include <string_view>

#include "spark/connect/base.pb.h"

namespace tarnwick::service {

// How a method's messages travel.
enum class CallShape { kUnary, kServerStreaming, kClientStreaming };

// One wrapper per operation of the service: the method, its message types
// and what the forwarding does with session ids. Stateless; the call
// handlers are templates over these.
#define TARNWICK_OPERATION(Name, Method, RequestType, ResponseType, Shape, \
                           Restores)                                       \
  struct Name {                                                            \
    using Request = spark::connect::RequestType;                           \
    using Response = spark::connect::ResponseType;                         \
    static constexpr std::string_view kMethod = #Method;                   \
    static constexpr std::string_view kPath =                              \
        "/spark.connect.SparkConnectService/" #Method;                     \
    static constexpr CallShape kShape = CallShape::Shape;                  \
    /* Whether the reply's session_id is set back to the caller's. */      \
    static constexpr bool kRestoresSession = Restores;                     \
  }

TARNWICK_OPERATION(ExecutePlanSvc, ExecutePlan, ExecutePlanRequest,
                   ExecutePlanResponse, kServerStreaming, true);
TARNWICK_OPERATION(AnalyzePlanSvc, AnalyzePlan, AnalyzePlanRequest,
                   AnalyzePlanResponse, kUnary, true);
TARNWICK_OPERATION(ConfigSvc, Config, ConfigRequest, ConfigResponse, kUnary,
                   true);
TARNWICK_OPERATION(AddArtifactsSvc, AddArtifacts, AddArtifactsRequest,
                   AddArtifactsResponse, kClientStreaming, true);
TARNWICK_OPERATION(ArtifactStatusSvc, ArtifactStatus, ArtifactStatusesRequest,
                   ArtifactStatusesResponse, kUnary, true);
TARNWICK_OPERATION(InterruptSvc, Interrupt, InterruptRequest, InterruptResponse,
                   kUnary, true);
TARNWICK_OPERATION(ReattachExecuteSvc, ReattachExecute, ReattachExecuteRequest,
                   ExecutePlanResponse, kServerStreaming, true);
TARNWICK_OPERATION(ReleaseExecuteSvc, ReleaseExecute, ReleaseExecuteRequest,
                   ReleaseExecuteResponse, kUnary, true);
TARNWICK_OPERATION(ReleaseSessionSvc, ReleaseSession, ReleaseSessionRequest,
                   ReleaseSessionResponse, kUnary, true);
TARNWICK_OPERATION(FetchErrorDetailsSvc, FetchErrorDetails,
                   FetchErrorDetailsRequest, FetchErrorDetailsResponse, kUnary,
                   true);

#undef TARNWICK_OPERATION

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_OPERATIONS_H_
