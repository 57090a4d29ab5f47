#ifndef TARNWICK_SERVICE_CALLS_UNARY_CALL_H_
#define TARNWICK_SERVICE_CALLS_UNARY_CALL_H_

#include <memory>

#include "service/calls/forwarding_call.h"
#include "service/calls/local_call.h"

namespace tarnwick::service {

// NewUnaryCall() // Returns the call object of one of the seven unary
// methods `Svc` (one request, one reply with upstream's metadata), not yet
// begun. It owns `local` and deletes itself once it has ended.
template <typename Svc>
ForwardingCall* NewUnaryCall(std::unique_ptr<LocalCall> local,
                             CallEnvironment& environment);

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_CALLS_UNARY_CALL_H_
