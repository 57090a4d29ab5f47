#ifndef TARNWICK_SERVICE_CALLS_STREAMING_CALL_H_
#define TARNWICK_SERVICE_CALLS_STREAMING_CALL_H_

#include <memory>

#include "service/calls/forwarding_call.h"
#include "service/calls/local_call.h"

namespace tarnwick::service {

// NewStreamingCall() // Returns the call object of ExecutePlan or
// ReattachExecute (`Svc`): one request, a stream of replies relayed in
// order. Not yet begun; it owns `local` and deletes itself once it has ended.
template <typename Svc>
ForwardingCall* NewStreamingCall(std::unique_ptr<LocalCall> local,
                                 CallEnvironment& environment);

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_CALLS_STREAMING_CALL_H_
