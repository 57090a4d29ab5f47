#ifndef TARNWICK_SERVICE_CALL_HANDLERS_H_
#define TARNWICK_SERVICE_CALL_HANDLERS_H_

#include <grpcpp/generic/async_generic_service.h>

#include <cstddef>
#include <memory>

#include "service/forwarding_context.h"
#include "service/live_calls.h"

namespace tarnwick::service {

// Each returns a new reactor that serves one local call of the operation
// `Svc` (see operations.h) and forwards it upstream. Call from
// CreateReactor() with the context gRPC created for the call.
//
// A reactor lives until the local call, the upstream call, its deadline
// timer and its wait for the channel have all ended; whichever ends last
// deletes it. It holds a place in `live` for its whole life, so the owner of
// the server can wait for every reactor to be gone before freeing the
// service and the channel they use.
template <typename Svc>
grpc::ServerGenericBidiReactor* NewUnaryCall(
    grpc::GenericCallbackServerContext* context,
    std::shared_ptr<const ForwardingContext> service, LiveCalls& live);

template <typename Svc>
grpc::ServerGenericBidiReactor* NewServerStreamingCall(
    grpc::GenericCallbackServerContext* context,
    std::shared_ptr<const ForwardingContext> service, LiveCalls& live);

grpc::ServerGenericBidiReactor* NewAddArtifactsCall(
    grpc::GenericCallbackServerContext* context,
    std::shared_ptr<const ForwardingContext> service, LiveCalls& live);

// The largest request message a caller may send. The reactors enforce it
// themselves; gRPC's own receive limit is off, because its refusal looks to
// the reactor like the caller's half-close.
inline constexpr size_t kMaxRequestBytes = 4 * 1024 * 1024;

// The bound on one AddArtifacts upload held in memory.
inline constexpr size_t kMaxUploadBytes = size_t{1} << 30;

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_CALL_HANDLERS_H_
