#include "service/call_handlers.h"

#include <absl/base/thread_annotations.h>
#include <grpc/grpc.h>
#include <grpcpp/alarm.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/metadata.h"
#include "service/operations.h"
#include "service/spark_connect_client.h"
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

grpc::Status TimeoutExpired() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "Timeout expired");
}

// Whether upstream answered with trailers alone. The completion-queue API
// reports such a reply as an ordinary, empty head; the callback API's own
// test for it is public on its reactors, so one stands in as the probe.
bool IsTrailersOnly(grpc::ClientContext& context) {
  static const grpc::ClientUnaryReactor probe{};
  return probe.InternalTrailersOnly(context.c_call());
}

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

// The bytes of `message` in one slice of their own. A received message
// references the buffers gRPC read it into, which may hold far more (other
// calls' data, frame padding): held for long, it would keep all of that.
grpc::Slice OwnCopy(const ByteBuffer& message) {
  std::vector<grpc::Slice> slices;
  if (!message.Dump(&slices).ok()) return grpc::Slice();  // never filled
  grpc_slice copy = grpc_slice_malloc(message.Length());
  uint8_t* end = GRPC_SLICE_START_PTR(copy);
  for (const grpc::Slice& slice : slices) {
    std::memcpy(end, slice.begin(), slice.size());
    end += slice.size();
  }
  return grpc::Slice(copy, grpc::Slice::STEAL_REF);
}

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

// How a reply goes back to the caller: checked whole, then passed on in the
// bytes it arrived in, with its session-id record replaced by the caller's id
// where the method restores it. That gives the values of decode, set and
// re-encode without the work, which for a reply of hundreds of MiB would
// hold the event thread for seconds.
class ReplyPass {
 public:
  ReplyPass(const google::protobuf::Descriptor& type, bool restores_session)
      : type_(type) {
    if (restores_session) {
      relay_.emplace(type, static_cast<uint32_t>(
                               type.FindFieldByName("session_id")->number()));
    }
  }

  absl::StatusOr<ByteBuffer> Pass(ByteBuffer& reply,
                                  std::string_view caller_session_id,
                                  const std::atomic<bool>& abandoned) {
    if (relay_.has_value()) {
      return relay_->Relay(reply, caller_session_id, &abandoned);
    }
    if (absl::Status checked = wire::Check(type_, reply, &abandoned);
        !checked.ok()) {
      return checked;
    }
    return std::move(reply);
  }

 private:
  const google::protobuf::Descriptor& type_;
  std::optional<wire::TextFieldRelay> relay_;
};

// What every forwarded call shares: the local call, the upstream call, the
// deadline alarm and the wait for the channel, driven by one state machine.
//
// Threading: every event of the call is a tag on the one queue, so the whole
// object runs on that queue's thread alone and takes no lock.
//
// Lifetime: `pending_` counts the operations in flight (each started through
// Started(), plus the wait for the channel); the local call's done tag is
// one of them from the start and comes back only once the local call is
// over. The object deletes itself when the count returns to zero, which is
// then the last thing it does.
class ForwardingCall : private CallCount::Entry,
                       private ChannelReadiness::Waiter {
 public:
  ForwardingCall(std::unique_ptr<LocalCall> local, CallEnvironment& environment)
      : CallCount::Entry(*environment.calls),
        environment_(environment),
        local_(std::move(local)) {
    for (size_t i = 0; i < tags_.size(); ++i) {
      tags_[i] = Tag(this, static_cast<Event>(i));
    }
    local_->OnDone(&tags_[static_cast<size_t>(Event::kLocalDone)]);
  }
  virtual ~ForwardingCall() = default;
  ForwardingCall(const ForwardingCall&) = delete;
  ForwardingCall& operator=(const ForwardingCall&) = delete;

  // Begin() // Starts serving the local call. Call once, right after
  // construction.
  virtual void Begin() = 0;

 protected:
  enum class State {
    kReading,            // reading the caller's request stream
    kWaitingForChannel,  // the request is complete; the channel is not ready
    kForwarding,         // upstream is called; no response head yet
    kStreaming,          // response head sent; relaying replies
    kFinishing,          // the local call is being or has been ended
  };

  enum class Event : uint8_t {
    kLocalDone,
    kLocalRead,
    kLocalWrite,
    kLocalFinish,
    kDeadline,
    kChannelReady,
    kUpstreamWrite,
    kUpstreamHead,
    kUpstreamRead,
    kUpstreamFinish,
    kRelayed,
  };
  static constexpr size_t kEventCount = 11;

  using RelayResult = absl::StatusOr<ByteBuffer>;
  // Relays `reply`; may give up once `abandoned` is true, as it is once the
  // call is over.
  using RelayFunction = std::function<RelayResult(
      ByteBuffer& reply, const std::atomic<bool>& abandoned)>;

  // Replies up to this size are checked and relayed on the queue's thread,
  // the bound of a request, which is decoded there too. A larger one goes to
  // a worker: one of millions of tiny fields takes seconds to check.
  static constexpr size_t kMaxInlineRelayBytes = kMaxRequestBytes;

  // RunRelay() // Relays `reply` with `relay`, then hands the result to
  // OnRelayed(): at once for a small reply; for a large one from the queue
  // once a worker has done it, with relaying_ true meanwhile. `relay` runs
  // on the worker alone then, and must touch nothing else of the call that
  // the queue's thread may change. Once the call is over, the worker is told
  // to give up, so that the call does not wait for it long.
  void RunRelay(ByteBuffer& reply, RelayFunction relay) {
    if (reply.Length() <= kMaxInlineRelayBytes) {
      const std::atomic<bool> never{false};
      RelayResult result = relay(reply, never);
      return OnRelayed(std::move(result));
    }
    relaying_ = true;
    offloaded_reply_ = std::move(reply);
    reply = ByteBuffer();
    void* tag = Started(Event::kRelayed);
    // Read here, not on the worker: once the result is handed over, the
    // call may end before the worker is done.
    grpc::CompletionQueue* queue = environment_.queue;
    grpc::Alarm* done = &relay_done_;
    // Shared, so that it lives as long as the worker's task, which ends only
    // after the result is handed over.
    relay_abandoned_ = std::make_shared<std::atomic<bool>>(false);
    environment_.workers->Post([this, relay = std::move(relay),
                                abandoned = relay_abandoned_, queue, done,
                                tag] {
      RelayResult result = relay(offloaded_reply_, *abandoned);
      {
        const std::lock_guard<std::mutex> lock(offload_mu_);
        offloaded_result_ = std::move(result);
      }
      // The tag may come back, and the call end, before Set() returns.
      done->Set(queue, gpr_now(GPR_CLOCK_MONOTONIC), tag);
    });
  }

  virtual void OnRelayed(RelayResult /*result*/) {}

  bool relaying_ = false;

  // The shape's reaction to an event other than the done tag, the deadline
  // and the channel's answer, which the base handles.
  virtual void Proceed(Event event, bool ok) = 0;

  // Starts the upstream call's operations; PrepareUpstream() has run.
  virtual void StartUpstream() = 0;

  // Started() // Returns the tag of `event` for an operation about to start,
  // and counts it in flight.
  void* Started(Event event) {
    ++pending_;
    return AsTag(&tags_[static_cast<size_t>(event)]);
  }

  // Times the caller's deadline, if it set one: it bounds the call until
  // its response head.
  void ArmDeadline() {
    const gpr_timespec deadline = local_->context().raw_deadline();
    if (!IsFinite(deadline)) return;
    deadline_armed_ = true;
    deadline_.Set(environment_.queue, deadline, Started(Event::kDeadline));
  }

  // Whether the caller's deadline has passed, by the clock: every path that
  // ends a call before its head asks this first, so the outcome does not
  // depend on which of two events the queue happened to deliver first.
  bool DeadlinePassed() const {
    const gpr_timespec deadline = local_->context().raw_deadline();
    return IsFinite(deadline) &&
           gpr_time_cmp(gpr_now(deadline.clock_type), deadline) >= 0;
  }

  void StopDeadline() {
    if (!deadline_armed_) return;
    deadline_armed_ = false;
    deadline_.Cancel();
  }

  void ReadLocal(ByteBuffer* message) {
    local_->stream().Read(message, Started(Event::kLocalRead));
  }

  // Whether the caller's request stream ended by a reset or an error rather
  // than its half-close. Both end a read with `ok` false, and the done tag,
  // which tells them apart too, may come later.
  bool RequestStreamBroke() {
    return grpc_call_failed_before_recv_message(local_->context().c_call()) !=
           0;
  }

  // One completed read of a one-request call: keeps the first message,
  // checks the others, and once the caller has half-closed logs the call,
  // swaps the session id into `out` and forwards it.
  template <typename Svc>
  void ReadOneRequest(bool ok, OneRequest<typename Svc::Request>& request,
                      ByteBuffer& out, std::string& caller_session_id) {
    if (state_ != State::kReading) return;
    if (ok) {
      if (auto refused = request.Take()) return FinishLocal(*refused);
      return ReadLocal(&request.in());
    }
    if (RequestStreamBroke()) return FinishLocal(grpc::Status::CANCELLED);
    if (!request.complete()) {
      return FinishLocal(
          grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
    }
    out = SwapAndEncode<Svc>(request.request(), service(), caller_session_id);
    Forward(service().UpstreamMetadata(&local_context().client_metadata()),
            /*pass_deadline=*/true);
  }

  // Ends the local call with `status` and `trailing` metadata, unless it is
  // ending already. A local write in flight is waited for.
  void FinishLocal(grpc::Status status, const Metadata& trailing = {}) {
    if (state_ == State::kFinishing) return;
    Conclude();
    for (const auto& [key, value] : trailing) {
      local_->context().AddTrailingMetadata(key, value);
    }
    if (local_write_pending_) {
      deferred_finish_ = std::move(status);
      return;
    }
    local_->stream().Finish(status, Started(Event::kLocalFinish));
  }

  // Ends the local call with one reply message and OK, in one operation.
  void FinishWithReply(const ByteBuffer& reply, const Metadata& head) {
    Conclude();
    for (const auto& [key, value] : head) {
      local_->context().AddInitialMetadata(key, value);
    }
    local_->stream().WriteAndFinish(reply, grpc::WriteOptions(),
                                    grpc::Status::OK,
                                    Started(Event::kLocalFinish));
  }

  // A local head or write has completed; runs a finish that waited for it.
  void LocalWriteDone() {
    local_write_pending_ = false;
    if (deferred_finish_.has_value()) {
      local_->stream().Finish(*deferred_finish_, Started(Event::kLocalFinish));
      deferred_finish_.reset();
    }
  }

  // Sends the local response head, which ends the deadline's reach.
  void SendLocalHead() {
    state_ = State::kStreaming;
    StopDeadline();
    local_write_pending_ = true;
    local_->stream().SendInitialMetadata(Started(Event::kLocalWrite));
  }

  void WriteLocal(const ByteBuffer& message) {
    local_write_pending_ = true;
    local_->stream().Write(message, Started(Event::kLocalWrite));
  }

  // Takes a copy of the client and calls upstream once the channel can take
  // the call.
  void Forward(Metadata metadata, bool pass_deadline) {
    upstream_metadata_ = std::move(metadata);
    pass_deadline_ = pass_deadline;
    client_.emplace(environment_.service->CopyClient());
    const std::optional<bool> ready = environment_.readiness->Wait(this);
    if (!ready.has_value()) {
      state_ = State::kWaitingForChannel;
      waiting_for_channel_ = true;
      ++pending_;
      return;
    }
    OnChannelAnswer(*ready);
  }

  // Prepares the upstream call with its metadata held back (corked), so that
  // it leaves together with the first message.
  void PrepareUpstream(const std::string& path) {
    for (const auto& [key, value] : upstream_metadata_) {
      upstream_context_.AddMetadata(key, value);
    }
    upstream_metadata_.clear();
    if (pass_deadline_) {
      // Upstream gets the caller's whole timeout, counted from now, as if
      // the caller's grpc-timeout were passed on as it came: the proxy's own
      // deadline then always passes first, and gives "Timeout expired".
      const gpr_timespec deadline = local_->context().raw_deadline();
      if (IsFinite(deadline)) {
        const gpr_timespec now = gpr_now(deadline.clock_type);
        upstream_context_.set_deadline(gpr_time_add(
            deadline,
            gpr_time_sub(now, gpr_convert_clock_type(accepted_at_,
                                                     deadline.clock_type))));
      }
    }
    upstream_context_.set_initial_metadata_corked(true);
    upstream_ = client_->stub().PrepareCall(&upstream_context_, path,
                                            environment_.queue);
    // Corked, StartCall sends nothing and delivers no tag.
    upstream_->StartCall(nullptr);
    upstream_running_ = true;
  }

  // Asks for upstream's status. Call after the first read is started, so
  // that the read, not this, receives the response head.
  void StartUpstreamFinish() {
    upstream_->Finish(&upstream_status_, Started(Event::kUpstreamFinish));
  }

  void CancelUpstream() {
    if (upstream_running_ && !upstream_cancelled_) {
      upstream_cancelled_ = true;
      upstream_context_.TryCancel();
    }
  }

  const ForwardingContext& service() const { return *environment_.service; }
  grpc::GenericServerContext& local_context() { return local_->context(); }

  State state_ = State::kReading;
  grpc::ClientContext upstream_context_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> upstream_;
  grpc::Status upstream_status_;
  bool local_write_pending_ = false;

 private:
  // One kind of operation of this call; its address is the operation's tag.
  class Tag final : public Completion {
   public:
    Tag() = default;
    Tag(ForwardingCall* call, Event event) : call_(call), event_(event) {}
    void Complete(bool ok) override { call_->OnEvent(event_, ok); }

   private:
    ForwardingCall* call_ = nullptr;
    Event event_ = Event::kLocalDone;
  };

  void OnEvent(Event event, bool ok) {
    --pending_;
    switch (event) {
      case Event::kLocalDone:
        OnLocalDone();
        break;
      case Event::kDeadline:
        OnDeadline(ok);
        break;
      case Event::kChannelReady:
        waiting_for_channel_ = false;
        if (state_ == State::kWaitingForChannel) OnChannelAnswer(ok);
        break;
      case Event::kLocalFinish:
        break;
      case Event::kRelayed: {
        RelayResult result = absl::UnknownError("");
        {
          const std::lock_guard<std::mutex> lock(offload_mu_);
          result = *std::move(offloaded_result_);
          offloaded_result_.reset();
          offloaded_reply_.Clear();
        }
        relaying_ = false;
        OnRelayed(std::move(result));
        break;
      }
      case Event::kUpstreamFinish:
        upstream_running_ = false;
        Proceed(event, ok);
        break;
      default:
        Proceed(event, ok);
        break;
    }
    if (pending_ == 0) delete this;
  }

  void OnChannelReady(bool ready) override {
    OnEvent(Event::kChannelReady, ready);
  }

  void OnChannelAnswer(bool ready) {
    if (DeadlinePassed()) return FinishLocal(TimeoutExpired());
    if (!ready) return FinishLocal(NotReady());
    state_ = State::kForwarding;
    StartUpstream();
  }

  void OnLocalDone() {
    // Not cancelled: the call ended with our own finish.
    if (!local_->context().IsCancelled()) return;
    // The caller has gone (reset, lost connection, or the server stopping):
    // nothing more is sent to it, and upstream is given up.
    deferred_finish_.reset();
    if (state_ != State::kFinishing) Conclude();
    CancelUpstream();
  }

  void OnDeadline(bool fired) {
    deadline_armed_ = false;
    if (!fired) return;
    if (state_ == State::kReading || state_ == State::kWaitingForChannel ||
        state_ == State::kForwarding) {
      FinishLocal(TimeoutExpired());
    }
  }

  // Moves to kFinishing: stops the deadline, gives up upstream and the wait
  // for the channel.
  void Conclude() {
    state_ = State::kFinishing;
    StopDeadline();
    CancelUpstream();
    // A reply a worker is relaying is no longer wanted.
    if (relay_abandoned_ != nullptr) relay_abandoned_->store(true);
    if (waiting_for_channel_) {
      waiting_for_channel_ = false;
      environment_.readiness->Forget(this);
      --pending_;
    }
  }

  CallEnvironment& environment_;
  const std::unique_ptr<LocalCall> local_;
  // When the call was handed over: the caller's timeout runs from here.
  const gpr_timespec accepted_at_ = gpr_now(GPR_CLOCK_MONOTONIC);
  std::array<Tag, kEventCount> tags_;
  // The done tag is in flight from the start.
  int pending_ = 1;
  grpc::Alarm deadline_;
  bool deadline_armed_ = false;
  bool waiting_for_channel_ = false;
  std::optional<grpc::Status> deferred_finish_;
  Metadata upstream_metadata_;
  bool pass_deadline_ = false;
  std::optional<SparkConnectServiceClient> client_;
  bool upstream_running_ = false;
  bool upstream_cancelled_ = false;
  // A large reply while a worker relays it, and the outcome. The queue
  // hands the outcome over, but through gRPC's own synchronisation, which
  // ThreadSanitizer cannot see: the lock makes it visible.
  ByteBuffer offloaded_reply_;
  std::mutex offload_mu_;
  std::optional<RelayResult> offloaded_result_ ABSL_GUARDED_BY(offload_mu_);
  // Set once the call is over: the worker's relay gives up.
  std::shared_ptr<std::atomic<bool>> relay_abandoned_;
  grpc::Alarm relay_done_;
};

// A call answered by one upstream reply message: the unary methods and
// AddArtifacts. Further upstream replies are read and dropped, since gRPC
// holds upstream's status back while a message is unread.
class SingleReplyCall : public ForwardingCall {
 public:
  SingleReplyCall(std::unique_ptr<LocalCall> local,
                  CallEnvironment& environment,
                  const google::protobuf::Descriptor& reply_type,
                  bool restores_session)
      : ForwardingCall(std::move(local), environment),
        reply_pass_(reply_type, restores_session) {}

 protected:
  void Proceed(Event event, bool ok) override {
    switch (event) {
      case Event::kUpstreamWrite:
        return OnUpstreamWrite(ok);
      case Event::kUpstreamRead:
        return OnReplyRead(ok);
      case Event::kUpstreamFinish:
        upstream_finished_ = true;
        return MaybeAnswer();
      default:
        return;
    }
  }

  virtual void OnUpstreamWrite(bool /*ok*/) {}

  // Reads the reply and asks for the status.
  void StartReplyRead() {
    upstream_->Read(&reply_in_, Started(Event::kUpstreamRead));
    StartUpstreamFinish();
  }

  std::string caller_session_id_;

 private:
  void OnReplyRead(bool ok) {
    if (ok && state_ == State::kForwarding && !reply_.has_value()) {
      return RunRelay(reply_in_, [this](ByteBuffer& reply,
                                        const std::atomic<bool>& abandoned) {
        return reply_pass_.Pass(reply, caller_session_id_, abandoned);
      });
    }
    reply_in_.Clear();
    AfterReply(ok);
  }

  void OnRelayed(RelayResult passed) override {
    reply_in_.Clear();
    if (state_ == State::kForwarding) {
      if (!passed.ok()) {
        failure_ = ToGrpcStatus(passed.status());
        CancelUpstream();
      } else {
        reply_ = *std::move(passed);
      }
    }
    AfterReply(true);
  }

  // Reads on until upstream's replies end: its status comes only then.
  void AfterReply(bool ok) {
    if (ok && state_ == State::kForwarding && !failure_.has_value()) {
      upstream_->Read(&reply_in_, Started(Event::kUpstreamRead));
      return;
    }
    replies_ended_ = true;
    MaybeAnswer();
  }

  // Answers the caller once upstream's replies and status are all in.
  void MaybeAnswer() {
    if (state_ != State::kForwarding || !upstream_finished_ ||
        !replies_ended_) {
      return;
    }
    if (DeadlinePassed()) return FinishLocal(TimeoutExpired());
    if (failure_.has_value()) return FinishLocal(*failure_);
    const Metadata metadata =
        MergeHeadersAndTrailers(upstream_context_.GetServerInitialMetadata(),
                                upstream_context_.GetServerTrailingMetadata());
    if (!upstream_status_.ok()) return FinishLocal(upstream_status_, metadata);
    if (!reply_.has_value()) {
      return FinishLocal(grpc::Status(grpc::StatusCode::INTERNAL,
                                      "Missing response message."));
    }
    FinishWithReply(*reply_, metadata);
    reply_.reset();  // gRPC holds its own reference now
  }

  ReplyPass reply_pass_;
  ByteBuffer reply_in_;
  std::optional<ByteBuffer> reply_;
  std::optional<grpc::Status> failure_;
  bool replies_ended_ = false;
  bool upstream_finished_ = false;
};

template <typename Svc>
const std::string& UpstreamPath() {
  static const std::string path(Svc::kPath);
  return path;
}

// The seven unary methods: one request, one reply with upstream's metadata.
template <typename Svc>
class UnaryCall final : public SingleReplyCall {
 public:
  UnaryCall(std::unique_ptr<LocalCall> local, CallEnvironment& environment)
      : SingleReplyCall(std::move(local), environment,
                        *Svc::Response::descriptor(), Svc::kRestoresSession) {}

  void Begin() override {
    ArmDeadline();
    ReadLocal(&request_.in());
  }

 private:
  void Proceed(Event event, bool ok) override {
    if (event == Event::kLocalRead) return OnRequestRead(ok);
    SingleReplyCall::Proceed(event, ok);
  }

  void OnRequestRead(bool ok) {
    ReadOneRequest<Svc>(ok, request_, request_out_, caller_session_id_);
  }

  void StartUpstream() override {
    PrepareUpstream(UpstreamPath<Svc>());
    // Head, message and half-close in one batch.
    upstream_->WriteLast(request_out_, grpc::WriteOptions(),
                         Started(Event::kUpstreamWrite));
    request_out_.Clear();
    StartReplyRead();
  }

  OneRequest<typename Svc::Request> request_;
  ByteBuffer request_out_;
};

// ExecutePlan and ReattachExecute: one request, a stream of replies relayed
// in order. The next reply is read from upstream while the last one is being
// written to the caller; reading stops while one relayed reply waits for the
// write, which keeps at most two replies in the proxy.
template <typename Svc>
class StreamingCall final : public ForwardingCall {
 public:
  using ForwardingCall::ForwardingCall;

  void Begin() override {
    ArmDeadline();
    ReadLocal(&request_.in());
  }

 private:
  void Proceed(Event event, bool ok) override {
    switch (event) {
      case Event::kLocalRead:
        return OnRequestRead(ok);
      case Event::kLocalWrite:
        return OnLocalWrite(ok);
      case Event::kUpstreamHead:
        return OnUpstreamHead(ok);
      case Event::kUpstreamRead:
        return OnReply(ok);
      case Event::kUpstreamFinish:
        return OnUpstreamFinish();
      default:
        return;
    }
  }

  void OnRequestRead(bool ok) {
    ReadOneRequest<Svc>(ok, request_, request_out_, caller_session_id_);
  }

  void StartUpstream() override {
    PrepareUpstream(UpstreamPath<Svc>());
    upstream_->WriteLast(request_out_, grpc::WriteOptions(),
                         Started(Event::kUpstreamWrite));
    request_out_.Clear();
    upstream_->ReadInitialMetadata(Started(Event::kUpstreamHead));
    StartUpstreamFinish();
  }

  void OnUpstreamHead(bool ok) {
    if (state_ != State::kForwarding) return;
    if (DeadlinePassed()) return FinishLocal(TimeoutExpired());
    // Trailers only, or no head at all: the status follows.
    if (!ok || IsTrailersOnly(upstream_context_)) return;
    SendLocalHead();
    ReadReply();
  }

  // Starts the next upstream read unless one is in flight or being relayed,
  // a relayed reply still waits for its write, the reply being written is a
  // large one, or the replies have ended.
  void ReadReply() {
    if (state_ != State::kStreaming || reading_ || relaying_ ||
        replies_ended_ || next_reply_.has_value() ||
        (local_write_pending_ && writing_bytes_ > kMaxReadAheadBehindBytes)) {
      return;
    }
    reading_ = true;
    upstream_->Read(&reply_in_, Started(Event::kUpstreamRead));
  }

  void OnReply(bool ok) {
    reading_ = false;
    if (ok && state_ == State::kStreaming) {
      return RunRelay(reply_in_, [this](ByteBuffer& reply,
                                        const std::atomic<bool>& abandoned) {
        return relay_.Relay(reply, caller_session_id_, &abandoned);
      });
    }
    reply_in_.Clear();
    // The end of the replies (the status follows), or a local call that
    // has ended.
    replies_ended_ = true;
    MaybeEndStream();
  }

  void OnRelayed(RelayResult relayed) override {
    reply_in_.Clear();
    if (state_ != State::kStreaming) {
      replies_ended_ = true;
      return MaybeEndStream();
    }
    if (!relayed.ok()) {  // a refused reply ends the stream
      failure_ = ToGrpcStatus(relayed.status());
      CancelUpstream();
      replies_ended_ = true;
      return MaybeEndStream();
    }
    if (local_write_pending_) {
      next_reply_ = *std::move(relayed);
    } else {
      WriteReply(*relayed);
    }
    ReadReply();
  }

  void WriteReply(const ByteBuffer& reply) {
    writing_bytes_ = reply.Length();
    WriteLocal(reply);
  }

  void OnLocalWrite(bool ok) {
    LocalWriteDone();
    if (state_ != State::kStreaming) return;
    if (!ok) {  // the caller has gone
      CancelUpstream();
      return FinishLocal(grpc::Status::CANCELLED);
    }
    if (next_reply_.has_value()) {
      WriteReply(*next_reply_);
      next_reply_.reset();
    }
    ReadReply();
    MaybeEndStream();
  }

  void OnUpstreamFinish() {
    upstream_finished_ = true;
    if (state_ == State::kForwarding) {
      // Upstream answered with trailers only.
      if (DeadlinePassed()) return FinishLocal(TimeoutExpired());
      if (upstream_status_.ok() && !failure_.has_value()) {
        // An empty stream, which still gets its response head.
        replies_ended_ = true;
        SendLocalHead();
        return;
      }
    }
    MaybeEndStream();
  }

  // Ends the local call with upstream's status once every relayed reply is
  // written.
  void MaybeEndStream() {
    if (state_ == State::kFinishing || !upstream_finished_ || relaying_ ||
        (state_ == State::kStreaming &&
         (!replies_ended_ || local_write_pending_ ||
          next_reply_.has_value()))) {
      return;
    }
    const grpc::Status status = failure_.value_or(upstream_status_);
    Metadata trailing;
    if (!status.ok()) {
      AppendForwardable(upstream_context_.GetServerTrailingMetadata(), {},
                        trailing);
    }
    FinishLocal(status, trailing);
  }

  OneRequest<typename Svc::Request> request_;
  ByteBuffer request_out_;
  std::string caller_session_id_;
  ByteBuffer reply_in_;
  std::optional<ByteBuffer> next_reply_;  // relayed, waiting for its write
  // A reply this large is not read ahead of: the stream's window already
  // holds the next one's bytes, and a second copy in the proxy would double
  // what a slow caller costs. Smaller ones are, to hide the turn-around.
  static constexpr size_t kMaxReadAheadBehindBytes = kMaxRequestBytes;
  size_t writing_bytes_ = 0;  // of the reply whose write is open
  bool reading_ = false;
  bool replies_ended_ = false;
  bool upstream_finished_ = false;
  // Replies differ from upstream's only in their session id: relayed without
  // re-serializing their (possibly huge) Arrow batches.
  wire::TextFieldRelay relay_{
      *spark::connect::ExecutePlanResponse::descriptor(),
      spark::connect::ExecutePlanResponse::kSessionIdFieldNumber};
  std::optional<grpc::Status> failure_;
};

// AddArtifacts: collects the whole upload, then sends it upstream in one
// call that carries only our own metadata. Messages go on as received once
// checked.
class UploadCall final : public SingleReplyCall {
 public:
  UploadCall(std::unique_ptr<LocalCall> local, CallEnvironment& environment)
      : SingleReplyCall(std::move(local), environment,
                        *AddArtifactsSvc::Response::descriptor(),
                        AddArtifactsSvc::kRestoresSession) {}

  void Begin() override {
    service().LogUpload();
    ArmDeadline();
    ReadLocal(&message_in_);
  }

 private:
  void Proceed(Event event, bool ok) override {
    if (event == Event::kLocalRead) return OnMessage(ok);
    SingleReplyCall::Proceed(event, ok);
  }

  void OnMessage(bool ok) {
    if (state_ != State::kReading) return;
    if (!ok) {
      if (RequestStreamBroke()) return FinishLocal(grpc::Status::CANCELLED);
      return Forward(service().UpstreamMetadata(nullptr),
                     /*pass_deadline=*/false);
    }
    if (auto refused = TakeMessage()) return FinishLocal(*refused);
    ReadLocal(&message_in_);
  }

  std::optional<grpc::Status> TakeMessage() {
    if (auto refused = CheckRequestSize(message_in_)) return refused;
    // The check gives the parser's verdict; the upload goes on as received.
    const absl::Status checked =
        wire::Check(*AddArtifactsSvc::Request::descriptor(), message_in_);
    if (!checked.ok()) return ToGrpcStatus(checked);
    held_bytes_ += message_in_.Length() + kHeldMessageOverhead;
    if (held_bytes_ > kMaxUploadBytes) {
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          "AddArtifacts upload exceeds the limit of " +
                              std::to_string(kMaxUploadBytes) +
                              " bytes held in memory");
    }
    upload_.push_back(OwnCopy(message_in_));
    message_in_.Clear();
    return std::nullopt;
  }

  void StartUpstream() override {
    PrepareUpstream(UpstreamPath<AddArtifactsSvc>());
    WriteNext();
    StartReplyRead();
  }

  // Writes the next held message, the last with the half-close; gRPC keeps
  // its own reference to what it sends, so ours goes at once.
  void WriteNext() {
    if (upload_.empty()) {
      writes_ended_ = true;
      upstream_->WritesDone(Started(Event::kUpstreamWrite));
      return;
    }
    const grpc::Slice bytes = std::move(upload_.front());
    upload_.pop_front();
    const ByteBuffer message(&bytes, 1);
    if (upload_.empty()) {
      writes_ended_ = true;
      upstream_->WriteLast(message, grpc::WriteOptions(),
                           Started(Event::kUpstreamWrite));
    } else {
      upstream_->Write(message, Started(Event::kUpstreamWrite));
    }
  }

  void OnUpstreamWrite(bool ok) override {
    // Checked before every write: once the caller or upstream has ended the
    // call, nothing more is sent.
    if (ok && !writes_ended_ && state_ == State::kForwarding) WriteNext();
  }

  ByteBuffer message_in_;
  // A deque, so that growing it never copies what it holds.
  std::deque<grpc::Slice> upload_;
  size_t held_bytes_ = 0;
  bool writes_ended_ = false;
};

// A path that is none of the ten methods: status 12 without a message.
class UnknownMethodCall final : private CallCount::Entry, private Completion {
 public:
  UnknownMethodCall(std::unique_ptr<LocalCall> local, CallCount& calls)
      : CallCount::Entry(calls), local_(std::move(local)) {
    local_->OnDone(this);
    local_->stream().Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""),
                            AsTag(this));
  }

 private:
  // The finish and the done tag both come here.
  void Complete(bool /*ok*/) override {
    if (--pending_ == 0) delete this;
  }

  const std::unique_ptr<LocalCall> local_;
  int pending_ = 2;
};

using Factory = ForwardingCall* (*)(std::unique_ptr<LocalCall>,
                                    CallEnvironment&);

template <typename Call>
ForwardingCall* Make(std::unique_ptr<LocalCall> local,
                     CallEnvironment& environment) {
  return new Call(std::move(local), environment);
}

struct Route {
  std::string_view path;
  Factory factory;
};

// The ten methods, in the order of the service definition.
constexpr std::array<Route, 10> kRoutes = {{
    {ExecutePlanSvc::kPath, &Make<StreamingCall<ExecutePlanSvc>>},
    {AnalyzePlanSvc::kPath, &Make<UnaryCall<AnalyzePlanSvc>>},
    {ConfigSvc::kPath, &Make<UnaryCall<ConfigSvc>>},
    {AddArtifactsSvc::kPath, &Make<UploadCall>},
    {ArtifactStatusSvc::kPath, &Make<UnaryCall<ArtifactStatusSvc>>},
    {InterruptSvc::kPath, &Make<UnaryCall<InterruptSvc>>},
    {ReattachExecuteSvc::kPath, &Make<StreamingCall<ReattachExecuteSvc>>},
    {ReleaseExecuteSvc::kPath, &Make<UnaryCall<ReleaseExecuteSvc>>},
    {ReleaseSessionSvc::kPath, &Make<UnaryCall<ReleaseSessionSvc>>},
    {FetchErrorDetailsSvc::kPath, &Make<UnaryCall<FetchErrorDetailsSvc>>},
}};

Factory FindRoute(std::string_view path) {
  // The query is not part of the path; the rest must match exactly.
  path = path.substr(0, path.find('?'));
  for (const Route& route : kRoutes) {
    if (route.path == path) return route.factory;
  }
  return nullptr;
}

}  // namespace

void ServeCall(std::unique_ptr<LocalCall> local, CallEnvironment& environment) {
  const Factory factory = FindRoute(local->context().method());
  if (factory == nullptr) {
    new UnknownMethodCall(std::move(local), *environment.calls);
    return;
  }
  factory(std::move(local), environment)->Begin();
}

}  // namespace tarnwick::service
