#ifndef TARNWICK_SERVICE_CALLS_MESSAGES_H_
#define TARNWICK_SERVICE_CALLS_MESSAGES_H_

#include <absl/status/status.h>
#include <absl/status/statusor.h>
#include <google/protobuf/descriptor.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "service/calls/python_functions.h"
#include "service/calls/shared_session.h"
#include "service/forwarding_context.h"
#include "spark/connect/base.pb.h"
#include "wire/codec.h"
#include "wire/relay.h"

// The messages and statuses of the forwarded calls: the checks of what the
// caller sends and the passing on of what upstream answers. Stateless
// functions, or objects owned by one call and used on its thread.
namespace tarnwick::service {

grpc::Status ToGrpcStatus(const absl::Status& status);

// CheckRequestSize() // Returns the refusal of a request message over the
// local limit.
std::optional<grpc::Status> CheckRequestSize(const grpc::ByteBuffer& message);

// UNKNOWN "Service was not ready: transport error".
grpc::Status NotReady();

// CANCELLED "Timeout expired".
grpc::Status TimeoutExpired();

// IsTrailersOnly() // Returns whether upstream answered with trailers alone.
// The completion-queue API reports such a reply as an ordinary, empty head.
bool IsTrailersOnly(grpc::ClientContext& context);

// Whether requests of the type carry plans, and so may hold Python
// functions with the caller's session id inside.
template <typename Request>
inline constexpr bool kCarriesPlans =
    std::is_same_v<Request, spark::connect::ExecutePlanRequest> ||
    std::is_same_v<Request, spark::connect::AnalyzePlanRequest>;

// The one request message of a unary or server-streaming call: the first
// message is kept, later ones are checked and dropped.
template <typename Request>
class OneRequest {
 public:
  // Take() // Takes the message just read into in(); returns the status that
  // ends the call when it is refused.
  std::optional<grpc::Status> Take() {
    if (auto refused = CheckRequestSize(in_)) return refused;
    const absl::Status checked = complete_
                                     ? wire::Check(*Request::descriptor(), in_)
                                     : wire::Decode(in_, request_, Watch());
    in_.Clear();
    if (!checked.ok()) return ToGrpcStatus(checked);
    complete_ = true;
    return std::nullopt;
  }

  grpc::ByteBuffer& in() { return in_; }
  bool complete() const { return complete_; }
  Request& request() { return request_; }
  // Whether the request holds a Python function; looked for only in
  // requests that carry plans.
  bool holds_python_functions() const { return python_functions_.met; }

 private:
  // The check notes Python functions as it reads: a plan without any is
  // then not walked at all.
  wire::TypeWatch* Watch() {
    if constexpr (kCarriesPlans<Request>) {
      python_functions_.types = PythonFunctionTypes();
      return &python_functions_;
    } else {
      return nullptr;
    }
  }

  grpc::ByteBuffer in_;
  Request request_;
  wire::TypeWatch python_functions_;
  bool complete_ = false;
};

// SwapAndEncode() // Logs the call, swaps the proxy's session id into the
// request (into the Python functions it holds too), keeps the caller's
// operations its own, and returns it encoded; `caller_session_id` receives
// the caller's.
template <typename Svc>
grpc::ByteBuffer SwapAndEncode(OneRequest<typename Svc::Request>& one,
                               const ForwardingContext& service,
                               std::string& caller_session_id) {
  typename Svc::Request& request = one.request();
  caller_session_id = request.session_id();
  service.LogCall(Svc::kMethod, caller_session_id);
  request.set_session_id(service.session_id());
  if (one.holds_python_functions()) {
    ReplaceSessionInPythonFunctions(request, caller_session_id,
                                    service.session_id());
  }
  if constexpr (std::is_same_v<typename Svc::Request,
                               spark::connect::ReleaseSessionRequest>) {
    // Every caller shares our one id. Released without this, a server (4.0
    // and later) refuses it for good: every later call of every caller.
    request.set_allow_reconnect(true);
  }
  if constexpr (std::is_same_v<typename Svc::Request,
                               spark::connect::InterruptRequest>) {
    NarrowInterruptToCaller(request, caller_session_id);
  }
  grpc::ByteBuffer encoded;
  if constexpr (std::is_same_v<typename Svc::Request,
                               spark::connect::ExecutePlanRequest>) {
    encoded = EncodeWithCallerTag(request, caller_session_id);
  } else {
    encoded = wire::Encode(request);
  }
  request.Clear();
  return encoded;
}

// How a reply goes back to the caller: checked whole, then passed on in the
// bytes it arrived in, with its session-id record replaced by the caller's id
// where the method restores it. That gives the values of decode, set and
// re-encode without the work, which for a reply of hundreds of MiB would
// hold the event thread for seconds.
class ReplyPass {
 public:
  ReplyPass(const google::protobuf::Descriptor& type, bool restores_session);

  // Pass() // Returns `reply` checked and relayed; may give up once
  // `abandoned` is true. `server_side_session_id` receives upstream's name
  // for the session in it, empty when it has none.
  absl::StatusOr<grpc::ByteBuffer> Pass(grpc::ByteBuffer& reply,
                                        std::string_view caller_session_id,
                                        const std::atomic<bool>& abandoned,
                                        std::string& server_side_session_id);

 private:
  const google::protobuf::Descriptor& type_;
  std::optional<wire::TextFieldRelay> relay_;
};

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_CALLS_MESSAGES_H_
