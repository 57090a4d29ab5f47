#ifndef TARNWICK_SERVICE_CALLS_SHARED_SESSION_H_
#define TARNWICK_SERVICE_CALLS_SHARED_SESSION_H_

#include <grpcpp/support/byte_buffer.h>

#include <string_view>

namespace spark::connect {
class ExecutePlanRequest;
class InterruptRequest;
}  // namespace spark::connect

// What keeps the callers of the one upstream session out of each other's
// work: each caller's operations carry a tag of its own, and an interrupt of
// "all" operations reaches only the caller's. Stateless functions.
namespace tarnwick::service {

// EncodeWithCallerTag() // Returns `request` encoded with CallerTag() of
// `caller_session_id` appended to its tags, after the caller's own.
grpc::ByteBuffer EncodeWithCallerTag(
    const spark::connect::ExecutePlanRequest& request,
    std::string_view caller_session_id);

// NarrowInterruptToCaller() // Turns an interrupt of all operations into one
// of the operations tagged with the caller's tag; any other stays as it is.
void NarrowInterruptToCaller(spark::connect::InterruptRequest& request,
                             std::string_view caller_session_id);

// ReleasedSessionReply() // Returns the encoded reply to a release that the
// proxy answers itself: the caller's session id and upstream's last name for
// the session, when it has sent one.
grpc::ByteBuffer ReleasedSessionReply(std::string_view caller_session_id,
                                      std::string_view server_side_session_id);

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_CALLS_SHARED_SESSION_H_
