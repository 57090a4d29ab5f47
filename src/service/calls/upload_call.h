#ifndef TARNWICK_SERVICE_CALLS_UPLOAD_CALL_H_
#define TARNWICK_SERVICE_CALLS_UPLOAD_CALL_H_

#include <memory>

#include "service/calls/forwarding_call.h"
#include "service/calls/local_call.h"

namespace tarnwick::service {

// NewUploadCall() // Returns the call object of one AddArtifacts upload,
// not yet begun. It owns `local` and deletes itself once it has ended.
ForwardingCall* NewUploadCall(std::unique_ptr<LocalCall> local,
                              CallEnvironment& environment);

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_CALLS_UPLOAD_CALL_H_
