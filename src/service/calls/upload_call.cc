#include "service/calls/upload_call.h"

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/calls/single_reply_call.h"
#include "service/calls/upload_budget.h"
#include "service/operations.h"
#include "spark/connect/base.pb.h"

namespace tarnwick::service {
namespace {

// The bytes of `message` in one slice of their own. A received message
// references the buffers gRPC read it into, which may hold far more (other
// calls' data, frame padding): held for long, it would keep all of that.
grpc::Slice OwnCopy(const grpc::ByteBuffer& message) {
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

// Collects the whole upload, then sends it upstream in one call that carries
// only our own metadata. Messages go on as received once checked, but for
// their session id: the proxy's in each, and the caller's (its first
// message's) back in the reply.
//
// State by state: kReading holds each checked message until the caller
// half-closes (a refused one, or one the uploads' budget has no room for,
// ends the call);
// kWaitingForChannel waits for the channel's answer; kForwarding writes the
// held messages one by one, the last with the half-close, while
// AdvanceReply() reads the reply and answers once the status is in.
class UploadCall final : public SingleReplyCall {
 public:
  UploadCall(std::unique_ptr<LocalCall> local, CallEnvironment& environment)
      : SingleReplyCall(std::move(local), environment,
                        ReplyPassOf<AddArtifactsSvc::Response>()),
        budget_(*environment.upload_budget) {
    service().LogUpload();
  }

 private:
  void Record(Op op, bool ok) override {
    if (op == Op::kLocalRead) message_arrived_ = ok;
    if (op == Op::kUpstreamWrite) {
      write_back_ = ok;
      // Its write is back: the message has gone on to the connection.
      budget_.Release(writing_charge_);
      writing_charge_ = 0;
    }
    RecordReply(op, ok);
  }

  // Ending, for whatever reason: the caller's answer follows, and the
  // messages not yet written go back to the budget before it, so that an
  // upload that follows this answer finds the room. The one being written,
  // if any, is still held by gRPC: it goes back once its write is, which
  // for an upload sent whole is before upstream can have answered.
  void ReleaseHeldRequests() override {
    upload_.clear();
    budget_.Release(budget_.charged_bytes() - writing_charge_);
  }

  void Advance() override {
    switch (state()) {
      case State::kReading:
        return AdvanceUpload();
      case State::kForwarding:
        if (!upstream().prepared()) {
          PrepareUpstream(path_);
          WriteNext();
          StartReplyRead();
        } else if (write_back_.has_value()) {
          // Checked before every write: once the caller or upstream has
          // ended the call, nothing more is sent.
          const bool ok = *write_back_;
          write_back_.reset();
          if (ok && !writes_ended_) WriteNext();
        }
        return AdvanceReply();
      default:
        return;
    }
  }

  void AdvanceUpload() {
    if (local().reading()) return;
    if (message_arrived_.has_value()) {
      const bool ok = *message_arrived_;
      message_arrived_.reset();
      if (!ok) {
        if (local().RequestStreamBroke()) return End(grpc::Status::CANCELLED);
        CountCaller(caller_session_id_);
        return Forward(service().UpstreamMetadata(nullptr),
                       /*pass_deadline=*/false);
      }
      if (auto refused = TakeMessage()) return Refuse(*refused);
    }
    local().Read(&message_in_);
  }

  std::optional<grpc::Status> TakeMessage() {
    if (auto refused = CheckRequestSize(message_in_)) return refused;
    // Checked whole (the parser's verdict) and its session id rewritten in
    // its bytes, as a reply is relayed; nothing else in it changes. The
    // first message's id (nothing is held before it) is the caller's.
    std::string* caller_id = upload_.empty() ? &caller_session_id_ : nullptr;
    absl::StatusOr<grpc::ByteBuffer> swapped =
        session_swap_.Relay(message_in_, service().session_id(),
                            /*abandoned=*/nullptr, caller_id);
    if (!swapped.ok()) return ToGrpcStatus(swapped.status());
    if (!budget_.TryCharge(Charge(swapped->Length()))) {
      return grpc::Status(
          grpc::StatusCode::RESOURCE_EXHAUSTED,
          "AddArtifacts upload refused: the uploads held in memory would "
          "exceed the limit of " +
              std::to_string(budget_.budget().limit_bytes()) + " bytes");
    }
    upload_.push_back(OwnCopy(*swapped));
    message_in_.Clear();
    return std::nullopt;
  }

  // What a held message of `bytes` is charged.
  static size_t Charge(size_t bytes) { return bytes + kHeldMessageOverhead; }

  // Writes the next held message, the last with the half-close; gRPC keeps
  // its own reference to what it sends, so ours goes at once. The message
  // stays charged until its write is back.
  void WriteNext() {
    if (upload_.empty()) {
      writes_ended_ = true;
      upstream().WritesDone();
      return;
    }
    const grpc::Slice bytes = std::move(upload_.front());
    upload_.pop_front();
    writing_charge_ = Charge(bytes.size());
    const grpc::ByteBuffer message(&bytes, 1);
    if (upload_.empty()) {
      writes_ended_ = true;
      upstream().WriteLast(message);
    } else {
      upstream().Write(message);
    }
  }

  inline static const std::string path_{AddArtifactsSvc::kPath};
  grpc::ByteBuffer message_in_;
  std::optional<bool> message_arrived_;
  std::optional<bool> write_back_;
  // A deque, so that growing it never copies what it holds.
  std::deque<grpc::Slice> upload_;
  wire::TextFieldRelay session_swap_{
      *AddArtifactsSvc::Request::descriptor(),
      AddArtifactsSvc::Request::kSessionIdFieldNumber};
  // What the held messages are charged, the one being written included.
  UploadBudget::Share budget_;
  size_t writing_charge_ = 0;
  bool writes_ended_ = false;
};

}  // namespace

ForwardingCall* NewUploadCall(std::unique_ptr<LocalCall> local,
                              CallEnvironment& environment) {
  return new UploadCall(std::move(local), environment);
}

}  // namespace tarnwick::service
