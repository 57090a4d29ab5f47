#ifndef TARNWICK_SERVICE_CALL_HANDLERS_H_
#define TARNWICK_SERVICE_CALL_HANDLERS_H_

#include <grpcpp/generic/async_generic_service.h>

#include <memory>

namespace tarnwick::proxy {
class ProxyService;
}

namespace tarnwick::service {

// Each returns a new reactor that serves one local call of the operation
// `Svc` (see operations.h) and forwards it upstream. The reactor owns the
// local call, the upstream call and the deadline timer, and deletes itself
// once all three are done. `context` must be the one gRPC created the
// reactor for.
template <typename Svc>
grpc::ServerGenericBidiReactor* NewUnaryCall(
    grpc::GenericCallbackServerContext* context,
    std::shared_ptr<const proxy::ProxyService> service);

template <typename Svc>
grpc::ServerGenericBidiReactor* NewServerStreamingCall(
    grpc::GenericCallbackServerContext* context,
    std::shared_ptr<const proxy::ProxyService> service);

grpc::ServerGenericBidiReactor* NewAddArtifactsCall(
    grpc::GenericCallbackServerContext* context,
    std::shared_ptr<const proxy::ProxyService> service);

// The bound on one AddArtifacts upload held in memory.
inline constexpr size_t kMaxUploadBytes = size_t{1} << 30;

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_CALL_HANDLERS_H_
