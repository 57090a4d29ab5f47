#ifndef TARNWICK_SERVICE_CALLS_ROUTES_H_
#define TARNWICK_SERVICE_CALLS_ROUTES_H_

#include <memory>

#include "service/calls/local_call.h"

namespace tarnwick::service {

// ServeCall() // Serves the accepted call `local` according to its method:
// forwards one of the ten methods upstream, answers any other path with
// status 12 and no message. The call object it creates owns `local`, runs on
// the queue's thread alone and deletes itself once the local call, its
// upstream call, its deadline alarm and its wait for the channel have all
// ended. Call on the queue's thread.
void ServeCall(std::unique_ptr<LocalCall> local, CallEnvironment& environment);

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_CALLS_ROUTES_H_
