#include "service/call_handlers.h"

#include <absl/base/thread_annotations.h>
#include <grpcpp/alarm.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/forwarding_context.h"
#include "service/metadata.h"
#include "service/operations.h"
#include "wire/codec.h"
#include "wire/relay.h"

namespace tarnwick::service {
namespace {

using grpc::ByteBuffer;

grpc::Status ToGrpcStatus(const absl::Status& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code()),
                      std::string(status.message()));
}

bool IsFinite(gpr_timespec deadline) {
  return gpr_time_cmp(deadline, gpr_inf_future(deadline.clock_type)) != 0;
}

// The refusal of a request message over the local limit.
std::optional<grpc::Status> CheckRequestSize(const ByteBuffer& message) {
  if (message.Length() <= kMaxRequestBytes) return std::nullopt;
  return grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                      "Error, decoded message length too large: found " +
                          std::to_string(message.Length()) +
                          " bytes, the limit is: " +
                          std::to_string(kMaxRequestBytes) + " bytes");
}

grpc::Status NotReady() {
  return grpc::Status(grpc::StatusCode::UNKNOWN,
                      "Service was not ready: transport error");
}

// The one request message of a unary or server-streaming call: the first
// message is kept, later ones are checked and dropped. Used under its call's
// lock.
template <typename Request>
class OneRequest {
 public:
  // Takes the message just read into in(); returns the status that ends the
  // call when it is refused.
  std::optional<grpc::Status> Take() {
    if (auto refused = CheckRequestSize(in_)) return refused;
    const absl::Status checked = complete_
                                     ? wire::Check(*Request::descriptor(), in_)
                                     : wire::Decode(in_, request_);
    in_.Clear();
    if (!checked.ok()) return ToGrpcStatus(checked);
    complete_ = true;
    return std::nullopt;
  }

  ByteBuffer& in() { return in_; }
  bool complete() const { return complete_; }
  Request& request() { return request_; }

 private:
  ByteBuffer in_;
  Request request_;
  bool complete_ = false;
};

// What every forwarded call shares: the local call (this reactor), the
// upstream call, the deadline timer and the wait for the channel.
//
// Threading: reactions of the local call, of the upstream call, the timer and
// the readiness callback arrive on any thread, concurrently. Each takes `mu_`
// first and holds it across "check the state, then Start..." and "claim, then
// Finish", so no operation is started on a call that has been finished. gRPC
// never runs a reaction inline in a Start... or Finish, so holding the lock
// there cannot deadlock. Timer and upstream cancellation and the removal of
// the upstream hold are not reactions; they run after the lock is released
// (Settle()).
//
// Lifetime: `holders_` counts the parties that keep the object alive: the
// local call (until its OnDone), the upstream call (from its preparation
// until its OnDone), the deadline timer (from Set until its callback) and the
// readiness wait (until its callback). Each drops its count only after it has
// released the lock, and the object deletes itself when the count reaches
// zero. Code holding the lock always runs inside one of these parties, which
// keeps the object alive while another party's OnDone runs elsewhere.
class ForwardingCall : public grpc::ServerGenericBidiReactor {
 public:
  ForwardingCall(grpc::GenericCallbackServerContext* context,
                 std::shared_ptr<const ForwardingContext> service,
                 LiveCalls& live)
      : live_(live),
        context_(context),
        service_(std::move(service)),
        upstream_(this) {}

  void OnDone() final { Release(); }

  void OnCancel() final {
    std::unique_lock<std::mutex> lock(mu_);
    cancel_upstream_ = true;
    FinishLocked(grpc::Status::CANCELLED);
    Settle(lock);
  }

 protected:
  enum class State {
    kReading,     // reading the caller's request stream
    kForwarding,  // waiting for the channel or for upstream's response head
    kStreaming,   // response head sent; relaying replies
    kFinished,    // Finish called, or due once the local operation in flight
                  // completes
  };

  // Takes a count for a party that keeps the object alive.
  void Hold() { holders_.fetch_add(1, std::memory_order_relaxed); }
  // Drops a party's count; deletes the object at zero. Never call with
  // `mu_` held.
  void Release() {
    if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Starts the timer for the caller's deadline, if it set one. Call once,
  // from the factory.
  void ArmDeadline() {
    const gpr_timespec deadline = context_->raw_deadline();
    if (!IsFinite(deadline)) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      timer_armed_ = true;
    }
    Hold();  // the timer
    timer_.Set(deadline, [this](bool fired) {
      if (fired) OnDeadline();
      Release();
    });
  }

  // Ends the local call with `status` and `trailing` metadata, unless it has
  // been claimed already. Stops the timer and lets go of the upstream call.
  // When a local operation is in flight, Finish waits for its completion.
  void FinishLocked(grpc::Status status, const Metadata& trailing = {})
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (state_ == State::kFinished) return;
    state_ = State::kFinished;
    StopTimerLocked();
    ReleaseUpstreamHoldLocked();
    for (const auto& [key, value] : trailing) {
      context_->AddTrailingMetadata(key, value);
    }
    if (local_op_pending_) {
      deferred_finish_ = std::move(status);
      return;
    }
    Finish(std::move(status));
  }

  // Ends the local call with one reply message and OK.
  void FinishWithReplyLocked(ByteBuffer reply, const Metadata& headers)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (state_ == State::kFinished) return;
    state_ = State::kFinished;
    StopTimerLocked();
    for (const auto& [key, value] : headers) {
      context_->AddInitialMetadata(key, value);
    }
    reply_out_ = std::move(reply);
    StartWriteAndFinish(&reply_out_, grpc::WriteOptions(), grpc::Status::OK);
  }

  // Marks the start of a local write or head; LocalOpDoneLocked() marks its
  // end and runs a Finish that waited for it.
  void LocalOpStartedLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    local_op_pending_ = true;
  }
  bool LocalOpPendingLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return local_op_pending_;
  }
  void LocalOpDoneLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    local_op_pending_ = false;
    if (deferred_finish_.has_value()) {
      Finish(*std::move(deferred_finish_));
      deferred_finish_.reset();
    }
  }

  void StopTimerLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (timer_armed_) {
      timer_armed_ = false;
      cancel_timer_ = true;
    }
  }

  // The caller's request stream has ended (`ok` false in OnReadDone): a
  // reset or an error when gRPC has marked the call cancelled, else the
  // caller's half-close. Forwards only in the last case.
  void OnRequestStreamEndedLocked(bool complete)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (context_->IsCancelled()) {
      cancel_upstream_ = true;
      return FinishLocked(grpc::Status::CANCELLED);
    }
    if (!complete) {
      return FinishLocked(
          grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
    }
    state_ = State::kForwarding;
    BeginForwardLocked();
  }

  // One completed read of a one-request call.
  template <typename Request>
  void OnOneRequestReadLocked(bool ok, OneRequest<Request>& request)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (state_ != State::kReading) return;
    if (!ok) return OnRequestStreamEndedLocked(request.complete());
    if (auto refused = request.Take()) return FinishLocked(*std::move(refused));
    StartRead(&request.in());
  }

  // Prepares what goes upstream, then calls ForwardLocked().
  virtual void BeginForwardLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) = 0;

  // Takes a copy of the client and starts the upstream call once the channel
  // can take it, unless the local call has ended by then.
  void ForwardLocked(Metadata metadata, bool pass_deadline)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    upstream_metadata_ = std::move(metadata);
    if (pass_deadline) upstream_deadline_ = context_->raw_deadline();
    client_.emplace(service_->CopyClient());
    if (client_->readiness().IsReady()) return StartUpstreamLocked();
    Hold();  // the readiness wait
    client_->readiness().WhenReady([this](bool ready) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (state_ == State::kForwarding) {
          if (ready) {
            StartUpstreamLocked();
          } else {
            FinishLocked(NotReady());
          }
        }
        Settle(lock);
      }
      Release();
    });
  }

  // Starts the upstream call: PrepareUpstreamLocked(), its first operations,
  // then StartCall().
  virtual void StartUpstreamLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) = 0;

  void PrepareUpstreamLocked(std::string_view path)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    for (const auto& [key, value] : upstream_metadata_) {
      upstream_context_.AddMetadata(key, value);
    }
    if (IsFinite(upstream_deadline_)) {
      upstream_context_.set_deadline(upstream_deadline_);
    }
    Hold();  // the upstream call
    upstream_started_ = true;
    client_->stub().PrepareBidiStreamingCall(
        &upstream_context_, std::string(path), grpc::StubOptions(), &upstream_);
  }

  // Keeps upstream's OnDone back while a local reaction may still start an
  // upstream read. Call before StartCall().
  void HoldUpstreamLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    upstream_.AddHold();
    upstream_hold_ = true;
  }
  void ReleaseUpstreamHoldLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (upstream_hold_) {
      upstream_hold_ = false;
      remove_upstream_hold_ = true;
    }
  }

  // Releases `lock`, then does what must not run under it: cancel the timer
  // and the upstream call, and remove the upstream hold, each at most once.
  void Settle(std::unique_lock<std::mutex>& lock)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    const bool cancel_timer = std::exchange(cancel_timer_, false);
    const bool cancel_upstream = cancel_upstream_ && upstream_started_ &&
                                 !std::exchange(upstream_cancelled_, true);
    const bool remove_hold = std::exchange(remove_upstream_hold_, false);
    lock.unlock();
    if (cancel_timer) timer_.Cancel();
    if (cancel_upstream) upstream_context_.TryCancel();
    if (remove_hold) upstream_.RemoveHold();
  }

  // Upstream reactions, forwarded by `Upstream`; each takes `mu_` itself.
  virtual void OnUpstreamHead(bool /*ok*/) {}
  virtual void OnUpstreamRead(bool ok) = 0;
  virtual void OnUpstreamWrite(bool /*ok*/) {}
  virtual void OnUpstreamDone(const grpc::Status& status) = 0;

  class Upstream final
      : public grpc::ClientBidiReactor<ByteBuffer, ByteBuffer> {
   public:
    explicit Upstream(ForwardingCall* call) : call_(call) {}
    void OnReadInitialMetadataDone(bool ok) override {
      call_->OnUpstreamHead(ok);
    }
    void OnReadDone(bool ok) override { call_->OnUpstreamRead(ok); }
    void OnWriteDone(bool ok) override { call_->OnUpstreamWrite(ok); }
    void OnDone(const grpc::Status& status) override {
      call_->OnUpstreamDone(status);
      call_->Release();
    }

   private:
    ForwardingCall* const call_;
  };

  // Destroyed last: leaving the count may let the server's owner free the
  // service and the channel.
  LiveCalls::Token live_;
  grpc::GenericCallbackServerContext* const context_;  // until local OnDone
  const std::shared_ptr<const ForwardingContext> service_;
  std::optional<SparkConnectServiceClient> client_ ABSL_GUARDED_BY(mu_);
  grpc::ClientContext upstream_context_;
  Upstream upstream_;

  std::mutex mu_;
  State state_ ABSL_GUARDED_BY(mu_) = State::kReading;
  bool cancel_upstream_ ABSL_GUARDED_BY(mu_) = false;

 private:
  void OnDeadline() {
    std::unique_lock<std::mutex> lock(mu_);
    timer_armed_ = false;
    // The deadline bounds a call only until its response head exists.
    if (state_ == State::kReading || state_ == State::kForwarding) {
      cancel_upstream_ = true;
      FinishLocked(
          grpc::Status(grpc::StatusCode::CANCELLED, "Timeout expired"));
    }
    Settle(lock);
  }

  std::atomic<int> holders_{1};  // the local call
  grpc::Alarm timer_;
  ByteBuffer reply_out_ ABSL_GUARDED_BY(mu_);
  Metadata upstream_metadata_ ABSL_GUARDED_BY(mu_);
  gpr_timespec upstream_deadline_ ABSL_GUARDED_BY(mu_) =
      gpr_inf_future(GPR_CLOCK_REALTIME);
  std::optional<grpc::Status> deferred_finish_ ABSL_GUARDED_BY(mu_);
  bool local_op_pending_ ABSL_GUARDED_BY(mu_) = false;
  bool timer_armed_ ABSL_GUARDED_BY(mu_) = false;
  bool cancel_timer_ ABSL_GUARDED_BY(mu_) = false;
  bool upstream_started_ ABSL_GUARDED_BY(mu_) = false;
  bool upstream_cancelled_ ABSL_GUARDED_BY(mu_) = false;
  bool upstream_hold_ ABSL_GUARDED_BY(mu_) = false;
  bool remove_upstream_hold_ ABSL_GUARDED_BY(mu_) = false;
};

// The logged, session-swapped and encoded request of a one-request call.
template <typename Svc>
ByteBuffer SwapAndEncode(typename Svc::Request& request,
                         const ForwardingContext& service,
                         std::string& caller_session_id) {
  caller_session_id = request.session_id();
  service.LogCall(Svc::kMethod, caller_session_id);
  request.set_session_id(service.session_id());
  ByteBuffer encoded = wire::Encode(request);
  request.Clear();
  return encoded;
}

// A call answered by one upstream reply message: the unary methods and
// AddArtifacts. Further upstream replies are read and dropped.
template <typename Response>
class SingleReplyCall : public ForwardingCall {
 public:
  using ForwardingCall::ForwardingCall;

 protected:
  // Whether the reply's session id is set back to the caller's.
  virtual bool RestoresSession() const = 0;

  void OnUpstreamRead(bool ok) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (ok && !have_reply_) {
      have_reply_ = true;
      const absl::Status decoded = wire::Decode(reply_in_, reply_);
      if (!decoded.ok()) {
        failure_ = ToGrpcStatus(decoded);
        cancel_upstream_ = true;
        ok = false;
      }
    }
    reply_in_.Clear();
    // Reading on from inside an upstream reaction needs no hold.
    if (ok && state_ != State::kFinished) upstream_.StartRead(&reply_in_);
    Settle(lock);
  }

  void OnUpstreamDone(const grpc::Status& status) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (failure_.has_value()) {
      FinishLocked(*failure_);
    } else {
      Metadata metadata = MergeHeadersAndTrailers(
          upstream_context_.GetServerInitialMetadata(),
          upstream_context_.GetServerTrailingMetadata());
      if (!status.ok()) {
        FinishLocked(status, metadata);
      } else if (!have_reply_) {
        FinishLocked(grpc::Status(grpc::StatusCode::INTERNAL,
                                  "Missing response message."));
      } else {
        if (RestoresSession()) reply_.set_session_id(caller_session_id_);
        FinishWithReplyLocked(wire::Encode(reply_), metadata);
        reply_ = Response();  // its encoding is all that is needed now
      }
    }
    Settle(lock);
  }

  void StartUpstreamReadLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    upstream_.StartRead(&reply_in_);
  }

  std::string caller_session_id_ ABSL_GUARDED_BY(mu_);

 private:
  ByteBuffer reply_in_ ABSL_GUARDED_BY(mu_);
  Response reply_ ABSL_GUARDED_BY(mu_);
  bool have_reply_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<grpc::Status> failure_ ABSL_GUARDED_BY(mu_);
};

// The seven unary methods: one request, one reply with upstream's metadata.
template <typename Svc>
class UnaryCall final : public SingleReplyCall<typename Svc::Response> {
  using Base = SingleReplyCall<typename Svc::Response>;

 public:
  using Base::Base;

  void Start() {
    this->ArmDeadline();
    std::lock_guard<std::mutex> lock(this->mu_);
    this->StartRead(&request_.in());
  }

  void OnReadDone(bool ok) override {
    std::unique_lock<std::mutex> lock(this->mu_);
    this->OnOneRequestReadLocked(ok, request_);
    this->Settle(lock);
  }

 private:
  bool RestoresSession() const override { return Svc::kRestoresSession; }

  void BeginForwardLocked() override {
    request_out_ = SwapAndEncode<Svc>(request_.request(), *this->service_,
                                      this->caller_session_id_);
    this->ForwardLocked(
        this->service_->UpstreamMetadata(&this->context_->client_metadata()),
        /*pass_deadline=*/true);
  }

  void StartUpstreamLocked() override {
    this->PrepareUpstreamLocked(Svc::kPath);
    this->upstream_.StartWriteLast(&request_out_, grpc::WriteOptions());
    this->StartUpstreamReadLocked();
    this->upstream_.StartCall();
  }

  OneRequest<typename Svc::Request> request_;
  ByteBuffer request_out_;
};

// ExecutePlan and ReattachExecute: one request, a stream of replies relayed
// in order. The next reply is read from upstream while the last one is being
// written to the caller, so small replies do not wait for a round of
// reactions each; reading stops while one relayed reply waits for the write,
// which keeps at most two replies in the proxy.
template <typename Svc>
class StreamingCall final : public ForwardingCall {
 public:
  using ForwardingCall::ForwardingCall;

  void Start() {
    ArmDeadline();
    std::lock_guard<std::mutex> lock(mu_);
    StartRead(&request_.in());
  }

  void OnReadDone(bool ok) override {
    std::unique_lock<std::mutex> lock(mu_);
    OnOneRequestReadLocked(ok, request_);
    Settle(lock);
  }

  void OnSendInitialMetadataDone(bool ok) override { OnLocalOpDone(ok); }
  void OnWriteDone(bool ok) override { OnLocalOpDone(ok); }

 private:
  void BeginForwardLocked() override {
    request_out_ =
        SwapAndEncode<Svc>(request_.request(), *service_, caller_session_id_);
    ForwardLocked(service_->UpstreamMetadata(&context_->client_metadata()),
                  /*pass_deadline=*/true);
  }

  void StartUpstreamLocked() override {
    PrepareUpstreamLocked(Svc::kPath);
    HoldUpstreamLocked();
    upstream_.StartWriteLast(&request_out_, grpc::WriteOptions());
    upstream_.StartCall();
  }

  // Sends the local response head, which ends the deadline's reach.
  void SendHeadLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    state_ = State::kStreaming;
    StopTimerLocked();
    LocalOpStartedLocked();
    StartSendInitialMetadata();
  }

  void OnUpstreamHead(bool ok) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (state_ == State::kForwarding) {
      if (ok) {
        SendHeadLocked();
        ReadUpstreamLocked();
      } else {
        // Trailers only: no read follows; the status comes in OnDone.
        ReleaseUpstreamHoldLocked();
      }
    }
    Settle(lock);
  }

  void OnLocalOpDone(bool ok) {
    std::unique_lock<std::mutex> lock(mu_);
    LocalOpDoneLocked();
    if (state_ == State::kStreaming) {
      if (!ok) {
        cancel_upstream_ = true;  // the caller has gone
        FinishLocked(grpc::Status::CANCELLED);
      } else {
        if (next_reply_.has_value()) {
          WriteLocked(*std::move(next_reply_));
          next_reply_.reset();
        }
        ReadUpstreamLocked();
      }
    }
    Settle(lock);
  }

  // Starts the next upstream read unless one is in flight, a relayed reply
  // still waits for its write, or the replies have ended. Safe from a local
  // reaction: the hold keeps upstream's OnDone back until the replies end.
  void ReadUpstreamLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (state_ != State::kStreaming || reading_ || replies_ended_ ||
        next_reply_.has_value()) {
      return;
    }
    reading_ = true;
    upstream_.StartRead(&reply_in_);
  }

  void WriteLocked(ByteBuffer reply) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    reply_out_ = std::move(reply);
    LocalOpStartedLocked();
    StartWrite(&reply_out_);
  }

  void OnUpstreamRead(bool ok) override {
    std::unique_lock<std::mutex> lock(mu_);
    reading_ = false;
    if (ok && state_ == State::kStreaming) {
      absl::StatusOr<ByteBuffer> relayed =
          relay_.Relay(reply_in_, caller_session_id_);
      if (!relayed.ok()) {
        failure_ = ToGrpcStatus(relayed.status());
        cancel_upstream_ = true;
        ok = false;
      } else if (LocalOpPendingLocked()) {
        next_reply_ = *std::move(relayed);
      } else {
        WriteLocked(*std::move(relayed));
      }
    }
    reply_in_.Clear();
    if (ok) {
      ReadUpstreamLocked();
    } else {
      // The end of the replies (the status follows in OnDone), a refused
      // reply, or a local call that has ended.
      replies_ended_ = true;
      ReleaseUpstreamHoldLocked();
    }
    Settle(lock);
  }

  void OnUpstreamDone(const grpc::Status& status) override {
    std::unique_lock<std::mutex> lock(mu_);
    grpc::Status final_status = failure_.value_or(status);
    if (state_ == State::kForwarding && final_status.ok()) {
      // Upstream answered with trailers only and OK: an empty stream, which
      // still gets its response head.
      SendHeadLocked();
      FinishLocked(std::move(final_status));
    } else if (state_ != State::kFinished) {
      Metadata trailing;
      if (!final_status.ok()) {
        AppendForwardable(upstream_context_.GetServerTrailingMetadata(), {},
                          trailing);
      }
      FinishLocked(std::move(final_status), trailing);
    }
    Settle(lock);
  }

  OneRequest<typename Svc::Request> request_;
  ByteBuffer request_out_ ABSL_GUARDED_BY(mu_);
  std::string caller_session_id_ ABSL_GUARDED_BY(mu_);
  ByteBuffer reply_in_ ABSL_GUARDED_BY(mu_);
  ByteBuffer reply_out_ ABSL_GUARDED_BY(mu_);                  // being written
  std::optional<ByteBuffer> next_reply_ ABSL_GUARDED_BY(mu_);  // relayed
  bool reading_ ABSL_GUARDED_BY(mu_) = false;
  bool replies_ended_ ABSL_GUARDED_BY(mu_) = false;
  // Replies differ from upstream's only in their session id: relayed without
  // re-serializing their (possibly huge) Arrow batches.
  wire::TextFieldRelay relay_ ABSL_GUARDED_BY(mu_){
      *spark::connect::ExecutePlanResponse::descriptor(),
      spark::connect::ExecutePlanResponse::kSessionIdFieldNumber};
  std::optional<grpc::Status> failure_ ABSL_GUARDED_BY(mu_);
};

// AddArtifacts: collects the whole upload, then sends it upstream in one
// call that carries only our own metadata. Messages go on as received once
// checked.
class UploadCall final : public SingleReplyCall<AddArtifactsSvc::Response> {
 public:
  using SingleReplyCall::SingleReplyCall;

  void Start() {
    service_->LogUpload();
    ArmDeadline();
    std::lock_guard<std::mutex> lock(mu_);
    StartRead(&message_in_);
  }

  void OnReadDone(bool ok) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (state_ == State::kReading) {
      if (!ok) {
        OnRequestStreamEndedLocked(/*complete=*/true);
      } else if (auto refused = TakeMessage()) {
        FinishLocked(*std::move(refused));
      } else {
        StartRead(&message_in_);
      }
    }
    Settle(lock);
  }

 private:
  bool RestoresSession() const override { return false; }

  std::optional<grpc::Status> TakeMessage() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (auto refused = CheckRequestSize(message_in_)) return refused;
    // The check gives the parser's verdict; the upload goes on as received.
    const absl::Status checked =
        wire::Check(*AddArtifactsSvc::Request::descriptor(), message_in_);
    if (!checked.ok()) return ToGrpcStatus(checked);
    upload_bytes_ += message_in_.Length();
    if (upload_bytes_ > kMaxUploadBytes) {
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          "AddArtifacts upload exceeds the limit of " +
                              std::to_string(kMaxUploadBytes) +
                              " bytes held in memory");
    }
    upload_.push_back(std::move(message_in_));
    message_in_ = ByteBuffer();
    return std::nullopt;
  }

  void BeginForwardLocked() override {
    ForwardLocked(service_->UpstreamMetadata(nullptr),
                  /*pass_deadline=*/false);
  }

  void StartUpstreamLocked() override {
    PrepareUpstreamLocked(AddArtifactsSvc::kPath);
    WriteNextLocked();
    StartUpstreamReadLocked();
    upstream_.StartCall();
  }

  void WriteNextLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (next_ == upload_.size()) {
      upstream_.StartWritesDone();
      return;
    }
    ByteBuffer* message = &upload_[next_++];
    if (next_ == upload_.size()) {
      upstream_.StartWriteLast(message, grpc::WriteOptions());
    } else {
      upstream_.StartWrite(message);
    }
  }

  void OnUpstreamWrite(bool ok) override {
    std::unique_lock<std::mutex> lock(mu_);
    upload_[next_ - 1].Clear();  // sent: free it early
    // Writing on from inside an upstream reaction needs no hold.
    if (ok && next_ < upload_.size()) WriteNextLocked();
    Settle(lock);
  }

  ByteBuffer message_in_ ABSL_GUARDED_BY(mu_);
  std::vector<ByteBuffer> upload_ ABSL_GUARDED_BY(mu_);
  size_t upload_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  size_t next_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace

template <typename Svc>
grpc::ServerGenericBidiReactor* NewUnaryCall(
    grpc::GenericCallbackServerContext* context,
    std::shared_ptr<const ForwardingContext> service, LiveCalls& live) {
  auto* call = new UnaryCall<Svc>(context, std::move(service), live);
  call->Start();
  return call;
}

template <typename Svc>
grpc::ServerGenericBidiReactor* NewServerStreamingCall(
    grpc::GenericCallbackServerContext* context,
    std::shared_ptr<const ForwardingContext> service, LiveCalls& live) {
  auto* call = new StreamingCall<Svc>(context, std::move(service), live);
  call->Start();
  return call;
}

grpc::ServerGenericBidiReactor* NewAddArtifactsCall(
    grpc::GenericCallbackServerContext* context,
    std::shared_ptr<const ForwardingContext> service, LiveCalls& live) {
  auto* call = new UploadCall(context, std::move(service), live);
  call->Start();
  return call;
}

#define TARNWICK_INSTANTIATE(Factory, Svc)               \
  template grpc::ServerGenericBidiReactor* Factory<Svc>( \
      grpc::GenericCallbackServerContext*,               \
      std::shared_ptr<const ForwardingContext>, LiveCalls&)
TARNWICK_INSTANTIATE(NewServerStreamingCall, ExecutePlanSvc);
TARNWICK_INSTANTIATE(NewServerStreamingCall, ReattachExecuteSvc);
TARNWICK_INSTANTIATE(NewUnaryCall, AnalyzePlanSvc);
TARNWICK_INSTANTIATE(NewUnaryCall, ConfigSvc);
TARNWICK_INSTANTIATE(NewUnaryCall, ArtifactStatusSvc);
TARNWICK_INSTANTIATE(NewUnaryCall, InterruptSvc);
TARNWICK_INSTANTIATE(NewUnaryCall, ReleaseExecuteSvc);
TARNWICK_INSTANTIATE(NewUnaryCall, ReleaseSessionSvc);
TARNWICK_INSTANTIATE(NewUnaryCall, FetchErrorDetailsSvc);
#undef TARNWICK_INSTANTIATE

}  // namespace tarnwick::service
