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
#include <vector>

#include "proxy/logging.h"
#include "proxy/proxy_service.h"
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

// What every forwarded call shares: the upstream call, the deadline timer and
// the count of outstanding parties (local call, upstream call, timer); the
// object deletes itself when the last of them is done.
//
// Reactions of the local and the upstream call arrive on any gRPC thread,
// concurrently. `mu_` guards only the flags deciding who ends the local call;
// gRPC operations are always started after it is released, because gRPC may
// run a reaction inline.
class ForwardingCall : public grpc::ServerGenericBidiReactor {
 public:
  ForwardingCall(grpc::GenericCallbackServerContext* context,
                 std::shared_ptr<const proxy::ProxyService> service)
      : context_(context), service_(std::move(service)), upstream_(this) {}
  ~ForwardingCall() override = default;

  void OnDone() final { Release(); }

  void OnCancel() override {
    upstream_context_.TryCancel();
    FinishWith(grpc::Status::CANCELLED);
  }

 protected:
  // Starts the timer for the caller's deadline, if it set one.
  void ArmDeadline() {
    const gpr_timespec deadline = context_->raw_deadline();
    if (!IsFinite(deadline)) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      alarm_armed_ = true;
    }
    pending_.fetch_add(1);
    alarm_.Set(deadline, [this](bool fired) {
      if (fired) OnDeadline();
      Release();
    });
  }

  // Stops the deadline timer once the response head exists.
  void DisarmDeadline() {
    bool armed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      armed = alarm_armed_;
      alarm_armed_ = false;
    }
    if (armed) alarm_.Cancel();
  }

  // Ends the local call with `status`, unless it has ended already.
  void FinishWith(const grpc::Status& status, const Metadata& trailing = {}) {
    if (!ClaimFinish(/*only_before_head=*/false)) return;
    DisarmDeadline();
    for (const auto& [key, value] : trailing) {
      context_->AddTrailingMetadata(key, value);
    }
    Finish(status);
  }

  // Ends the local call with one reply message and OK.
  void FinishWithReply(ByteBuffer reply, const Metadata& headers) {
    if (!ClaimFinish(/*only_before_head=*/false)) return;
    DisarmDeadline();
    for (const auto& [key, value] : headers) {
      context_->AddInitialMetadata(key, value);
    }
    reply_out_ = std::move(reply);
    StartWriteAndFinish(&reply_out_, grpc::WriteOptions(), grpc::Status::OK);
  }

  // Marks the response head as sent; false when the call has ended already.
  bool MarkHeadSent() {
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_) return false;
    head_sent_ = true;
    return true;
  }

  bool IsFinished() {
    std::lock_guard<std::mutex> lock(mu_);
    return finished_;
  }

  // Prepares the upstream call on a copy of the client. Returns false, having
  // ended the local call, when the call must not or cannot go out.
  void KeepUpstreamSettings(Metadata metadata, bool pass_deadline) {
    upstream_metadata_ = std::move(metadata);
    if (pass_deadline) upstream_deadline_ = context_->raw_deadline();
  }

  // Uses what ForwardUnlessCancelled() took from the local call.
  bool PrepareUpstream(std::string_view path) {
    if (IsFinished()) return false;
    for (const auto& [key, value] : upstream_metadata_) {
      upstream_context_.AddMetadata(key, value);
    }
    if (IsFinite(upstream_deadline_)) {
      upstream_context_.set_deadline(upstream_deadline_);
    }
    client_.emplace(service_->CopyClient());
    if (client_->channel().GetState(/*try_to_connect=*/true) ==
        GRPC_CHANNEL_TRANSIENT_FAILURE) {
      // Let the next call try at once instead of after the back-off.
      grpc::experimental::ChannelResetConnectionBackoff(&client_->channel());
      FinishWith(grpc::Status(grpc::StatusCode::UNKNOWN,
                              "Service was not ready: transport error"));
      return false;
    }
    pending_.fetch_add(1);
    client_->stub().PrepareBidiStreamingCall(
        &upstream_context_, std::string(path), grpc::StubOptions(), &upstream_);
    return true;
  }

  // Keeps the upstream metadata and deadline, then calls Forward() once the
  // events gRPC has already queued for this call have been delivered, unless
  // the call has ended by then. A read that ends looks the same whether the
  // caller half-closed or gRPC refused an oversized message; the refusal's
  // cancellation arrives right after it. Call from a local reaction: Forward()
  // runs outside one, where the local context may already be gone, so it
  // must not touch it.
  void ForwardUnlessCancelled(Metadata metadata, bool pass_deadline) {
    KeepUpstreamSettings(std::move(metadata), pass_deadline);
    pending_.fetch_add(1);
    continue_alarm_.Set(gpr_now(GPR_CLOCK_MONOTONIC), [this](bool) {
      if (!IsFinished()) Forward();
      Release();
    });
  }

  // As ForwardUnlessCancelled(), but at once, for calls whose latency
  // matters more: a single request is forwarded even in the rare case where
  // gRPC is about to refuse a second, oversized message on the same call.
  void ForwardNow(Metadata metadata, bool pass_deadline) {
    KeepUpstreamSettings(std::move(metadata), pass_deadline);
    Forward();
  }

  // Forwards the completed request upstream; see ForwardUnlessCancelled.
  virtual void Forward() {}

  // Upstream reactions, forwarded by `Upstream`.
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
    void OnWritesDoneDone(bool /*ok*/) override {}
    void OnDone(const grpc::Status& status) override {
      call_->OnUpstreamDone(status);
      call_->Release();
    }

   private:
    ForwardingCall* const call_;
  };

  grpc::GenericCallbackServerContext* const context_;
  const std::shared_ptr<const proxy::ProxyService> service_;
  grpc::ClientContext upstream_context_;
  Upstream upstream_;
  std::optional<SparkConnectServiceClient> client_;
  Metadata upstream_metadata_;
  gpr_timespec upstream_deadline_ = gpr_inf_future(GPR_CLOCK_REALTIME);

 private:
  bool ClaimFinish(bool only_before_head) {
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_ || (only_before_head && head_sent_)) return false;
    finished_ = true;
    return true;
  }

  void OnDeadline() {
    if (!ClaimFinish(/*only_before_head=*/true)) return;
    upstream_context_.TryCancel();
    Finish(grpc::Status(grpc::StatusCode::CANCELLED, "Timeout expired"));
  }

  void Release() {
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  std::atomic<int> pending_{1};  // the local call's OnDone
  grpc::Alarm alarm_;
  grpc::Alarm continue_alarm_;
  ByteBuffer reply_out_;
  std::mutex mu_;
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
  bool head_sent_ ABSL_GUARDED_BY(mu_) = false;
  bool alarm_armed_ ABSL_GUARDED_BY(mu_) = false;
};

// A call answered by one upstream reply message: the unary methods and
// AddArtifacts. Further upstream replies are read and dropped.
template <typename Response, bool kRestoresSession>
class SingleReplyCall : public ForwardingCall {
 public:
  using ForwardingCall::ForwardingCall;

 protected:
  void StartUpstreamRead() { upstream_.StartRead(&reply_in_); }

  void OnUpstreamRead(bool ok) override {
    if (!ok) return;  // no more replies; OnUpstreamDone follows
    if (!have_reply_) {
      have_reply_ = true;
      const absl::Status decoded = wire::Decode(reply_in_, reply_);
      reply_in_.Clear();
      if (!decoded.ok()) {
        failure_ = ToGrpcStatus(decoded);
        upstream_context_.TryCancel();
        return;
      }
    }
    upstream_.StartRead(&reply_in_);
  }

  void OnUpstreamDone(const grpc::Status& status) override {
    if (failure_.has_value()) return FinishWith(*failure_);
    Metadata metadata =
        MergeHeadersAndTrailers(upstream_context_.GetServerInitialMetadata(),
                                upstream_context_.GetServerTrailingMetadata());
    if (!status.ok()) return FinishWith(status, metadata);
    if (!have_reply_) {
      return FinishWith(grpc::Status(grpc::StatusCode::INTERNAL,
                                     "Missing response message."));
    }
    if constexpr (kRestoresSession) reply_.set_session_id(caller_session_id_);
    FinishWithReply(wire::Encode(reply_), metadata);
  }

  std::string caller_session_id_;

 private:
  ByteBuffer reply_in_;
  Response reply_;
  bool have_reply_ = false;
  std::optional<grpc::Status> failure_;
};

// Reads the one request message of a unary or server-streaming call, then
// the rest of the caller's stream, decoding and dropping further messages.
// Calls Forward() once the caller has half-closed.
template <typename Svc, typename Base>
class OneRequestCall : public Base {
 public:
  using Base::Base;

  void Start() {
    this->ArmDeadline();
    this->StartRead(&request_in_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      if (!have_request_) {
        return this->FinishWith(grpc::Status(grpc::StatusCode::INTERNAL,
                                             "Missing request message."));
      }
      return this->ForwardNow(
          this->service_->UpstreamMetadata(&this->context_->client_metadata()),
          /*pass_deadline=*/true);
    }
    typename Svc::Request extra;
    const absl::Status decoded =
        wire::Decode(request_in_, have_request_ ? extra : request_);
    request_in_.Clear();
    if (!decoded.ok()) return this->FinishWith(ToGrpcStatus(decoded));
    have_request_ = true;
    this->StartRead(&request_in_);
  }

 protected:
  // The shared steps: keep the caller's id, log, swap, then prepare the
  // upstream call with the caller's metadata and ours.
  bool PrepareForward(std::string& caller_session_id) {
    if (this->IsFinished()) return false;
    caller_session_id = request_.session_id();
    this->service_->LogCall(Svc::kMethod, caller_session_id);
    request_.set_session_id(this->service_->session_id());
    request_out_ = wire::Encode(request_);
    request_.Clear();
    if (!this->PrepareUpstream(Svc::kPath)) {
      return false;
    }
    this->upstream_.StartWriteLast(&request_out_, grpc::WriteOptions());
    return true;
  }

 private:
  ByteBuffer request_in_;
  ByteBuffer request_out_;
  typename Svc::Request request_;
  bool have_request_ = false;
};

template <typename Svc>
class UnaryCall final
    : public OneRequestCall<
          Svc, SingleReplyCall<typename Svc::Response, Svc::kRestoresSession>> {
 public:
  using OneRequestCall<Svc,
                       SingleReplyCall<typename Svc::Response,
                                       Svc::kRestoresSession>>::OneRequestCall;

 private:
  void Forward() override {
    if (!this->PrepareForward(this->caller_session_id_)) return;
    this->StartUpstreamRead();
    this->upstream_.StartCall();
  }
};

// Relays a stream of replies: one upstream read per completed local write,
// so at most one reply is in flight.
class ReplyStreamBase : public ForwardingCall {
 public:
  using ForwardingCall::ForwardingCall;

  void OnSendInitialMetadataDone(bool ok) override { AfterLocalOp(ok); }
  void OnWriteDone(bool ok) override { AfterLocalOp(ok); }

 protected:
  // Keeps upstream's OnDone back while this call may still start a read:
  // gRPC would otherwise end the upstream call as soon as its status is in,
  // between a local write and the next read.
  void HoldUpstream() { upstream_.AddHold(); }

  void OnUpstreamHead(bool ok) override {
    // Trailers only: the status follows in OnUpstreamDone.
    if (!ok || !MarkHeadSent()) return ReleaseUpstream();
    DisarmDeadline();
    SetLocalOpPending(true);
    StartSendInitialMetadata();
  }

  void OnUpstreamRead(bool ok) override {
    if (!ok) return ReleaseUpstream();  // end of the replies
    absl::StatusOr<ByteBuffer> relayed =
        relay_.Relay(reply_in_, caller_session_id_);
    reply_in_.Clear();
    if (!relayed.ok()) {
      failure_ = ToGrpcStatus(relayed.status());
      upstream_context_.TryCancel();
      return ReleaseUpstream();
    }
    reply_out_ = *std::move(relayed);
    if (IsFinished()) return ReleaseUpstream();
    SetLocalOpPending(true);
    StartWrite(&reply_out_);
  }

  void OnUpstreamDone(const grpc::Status& status) override {
    grpc::Status final_status = failure_.value_or(status);
    {
      std::lock_guard<std::mutex> lock(stream_mu_);
      if (local_op_pending_) {
        // A local write is in flight; end the call once it completes.
        upstream_status_ = std::move(final_status);
        return;
      }
    }
    FinishStream(final_status);
  }

  std::string caller_session_id_;

 private:
  void SetLocalOpPending(bool pending) {
    std::lock_guard<std::mutex> lock(stream_mu_);
    local_op_pending_ = pending;
  }

  void AfterLocalOp(bool ok) {
    std::optional<grpc::Status> ended;
    {
      std::lock_guard<std::mutex> lock(stream_mu_);
      local_op_pending_ = false;
      ended.swap(upstream_status_);
    }
    if (ended.has_value()) return FinishStream(*ended);
    if (!ok) {
      upstream_context_.TryCancel();  // the caller has gone
      return ReleaseUpstream();
    }
    upstream_.StartRead(&reply_in_);
  }

  void ReleaseUpstream() {
    if (!upstream_released_.exchange(true)) upstream_.RemoveHold();
  }

  void FinishStream(const grpc::Status& status) {
    Metadata trailing;
    if (!status.ok()) {
      AppendForwardable(upstream_context_.GetServerTrailingMetadata(), {},
                        trailing);
    }
    FinishWith(status, trailing);
  }

  ByteBuffer reply_in_;
  ByteBuffer reply_out_;
  // Replies differ from upstream's only in their session id: relayed without
  // re-serializing their (possibly huge) Arrow batches.
  wire::TextFieldRelay relay_{
      *spark::connect::ExecutePlanResponse::descriptor(),
      spark::connect::ExecutePlanResponse::kSessionIdFieldNumber};
  std::optional<grpc::Status> failure_;  // a reply that did not decode
  std::atomic<bool> upstream_released_{false};
  std::mutex stream_mu_;
  bool local_op_pending_ ABSL_GUARDED_BY(stream_mu_) = false;
  std::optional<grpc::Status> upstream_status_ ABSL_GUARDED_BY(stream_mu_);
};

template <typename Svc>
class ServerStreamingCall final : public OneRequestCall<Svc, ReplyStreamBase> {
 public:
  using OneRequestCall<Svc, ReplyStreamBase>::OneRequestCall;

 private:
  void Forward() override {
    if (!this->PrepareForward(this->caller_session_id_)) return;
    this->HoldUpstream();
    this->upstream_.StartCall();
  }
};

// Collects the whole upload, then sends it upstream in one call that carries
// only our own metadata. Messages are forwarded as received once checked.
class AddArtifactsCall final
    : public SingleReplyCall<AddArtifactsSvc::Response, false> {
 public:
  using SingleReplyCall::SingleReplyCall;

  void Start() {
    proxy::LogInfo("AddArtifacts: streaming");
    ArmDeadline();
    StartRead(&message_in_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      return ForwardUnlessCancelled(service_->UpstreamMetadata(nullptr),
                                    /*pass_deadline=*/false);
    }
    const absl::Status decoded = wire::Decode(message_in_, scratch_);
    if (!decoded.ok()) return FinishWith(ToGrpcStatus(decoded));
    upload_bytes_ += message_in_.Length();
    if (upload_bytes_ > kMaxUploadBytes) {
      return FinishWith(grpc::Status(
          grpc::StatusCode::RESOURCE_EXHAUSTED,
          "AddArtifacts upload exceeds the limit of " +
              std::to_string(kMaxUploadBytes) + " bytes held in memory"));
    }
    upload_.push_back(std::move(message_in_));
    message_in_ = ByteBuffer();
    StartRead(&message_in_);
  }

 private:
  void Forward() override {
    if (!PrepareUpstream(AddArtifactsSvc::kPath)) {
      return;
    }
    WriteNext();
    StartUpstreamRead();
    upstream_.StartCall();
  }

  void WriteNext() {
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
    upload_[next_ - 1].Clear();  // sent: free it early
    if (ok && next_ < upload_.size()) WriteNext();
  }

  ByteBuffer message_in_;
  AddArtifactsSvc::Request scratch_;
  std::vector<ByteBuffer> upload_;
  size_t upload_bytes_ = 0;
  size_t next_ = 0;
};

}  // namespace

template <typename Svc>
grpc::ServerGenericBidiReactor* NewUnaryCall(
    grpc::GenericCallbackServerContext* context,
    std::shared_ptr<const proxy::ProxyService> service) {
  auto* call = new UnaryCall<Svc>(context, std::move(service));
  call->Start();
  return call;
}

template <typename Svc>
grpc::ServerGenericBidiReactor* NewServerStreamingCall(
    grpc::GenericCallbackServerContext* context,
    std::shared_ptr<const proxy::ProxyService> service) {
  auto* call = new ServerStreamingCall<Svc>(context, std::move(service));
  call->Start();
  return call;
}

grpc::ServerGenericBidiReactor* NewAddArtifactsCall(
    grpc::GenericCallbackServerContext* context,
    std::shared_ptr<const proxy::ProxyService> service) {
  auto* call = new AddArtifactsCall(context, std::move(service));
  call->Start();
  return call;
}

template grpc::ServerGenericBidiReactor* NewServerStreamingCall<ExecutePlanSvc>(
    grpc::GenericCallbackServerContext*,
    std::shared_ptr<const proxy::ProxyService>);
template grpc::ServerGenericBidiReactor* NewServerStreamingCall<
    ReattachExecuteSvc>(grpc::GenericCallbackServerContext*,
                        std::shared_ptr<const proxy::ProxyService>);
#define TARNWICK_INSTANTIATE_UNARY(Svc)                       \
  template grpc::ServerGenericBidiReactor* NewUnaryCall<Svc>( \
      grpc::GenericCallbackServerContext*,                    \
      std::shared_ptr<const proxy::ProxyService>)
TARNWICK_INSTANTIATE_UNARY(AnalyzePlanSvc);
TARNWICK_INSTANTIATE_UNARY(ConfigSvc);
TARNWICK_INSTANTIATE_UNARY(ArtifactStatusSvc);
TARNWICK_INSTANTIATE_UNARY(InterruptSvc);
TARNWICK_INSTANTIATE_UNARY(ReleaseExecuteSvc);
TARNWICK_INSTANTIATE_UNARY(ReleaseSessionSvc);
TARNWICK_INSTANTIATE_UNARY(FetchErrorDetailsSvc);
#undef TARNWICK_INSTANTIATE_UNARY

}  // namespace tarnwick::service
