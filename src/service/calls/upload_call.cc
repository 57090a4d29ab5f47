#include "service/calls/upload_call.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/calls/single_reply_call.h"
#include "service/operations.h"

namespace tarnwick::service {
namespace {

// Collects the whole upload, then sends it upstream in one call that carries
// only our own metadata. Messages go on as received once checked.
//
// State by state: kReading holds each checked message until the caller
// half-closes (a refused one, or too much held, ends the call);
// kWaitingForChannel waits for the channel's answer; kForwarding writes the
// held messages one by one, the last with the half-close, while
// AdvanceReply() reads the reply and answers once the status is in.
class UploadCall final : public SingleReplyCall {
 public:
  UploadCall(std::unique_ptr<LocalCall> local, CallEnvironment& environment)
      : SingleReplyCall(std::move(local), environment,
                        *AddArtifactsSvc::Response::descriptor(),
                        AddArtifactsSvc::kRestoresSession) {
    service().LogUpload();
  }

 private:
  void Record(Op op, bool ok) override {
    if (op == Op::kLocalRead) message_arrived_ = ok;
    if (op == Op::kUpstreamWrite) write_back_ = ok;
    RecordReply(op, ok);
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
        return Forward(service().UpstreamMetadata(nullptr),
                       /*pass_deadline=*/false);
      }
      if (auto refused = TakeMessage()) return End(*refused);
    }
    local().Read(&message_in_);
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
    upload_.push_back(std::move(message_in_));
    message_in_ = grpc::ByteBuffer();
    return std::nullopt;
  }

  // Writes the next held message, the last with the half-close; gRPC keeps
  // its own reference to what it sends, so ours goes at once.
  void WriteNext() {
    if (next_ == upload_.size()) {
      writes_ended_ = true;
      upload_ = {};
      upstream().WritesDone();
      return;
    }
    const grpc::ByteBuffer message = std::move(upload_[next_++]);
    if (next_ == upload_.size()) {
      writes_ended_ = true;
      upload_ = {};
      upstream().WriteLast(message);
    } else {
      upstream().Write(message);
    }
  }

  inline static const std::string path_{AddArtifactsSvc::kPath};
  grpc::ByteBuffer message_in_;
  std::optional<bool> message_arrived_;
  std::optional<bool> write_back_;
  std::vector<grpc::ByteBuffer> upload_;
  size_t held_bytes_ = 0;
  size_t next_ = 0;
  bool writes_ended_ = false;
};

}  // namespace

ForwardingCall* NewUploadCall(std::unique_ptr<LocalCall> local,
                              CallEnvironment& environment) {
  return new UploadCall(std::move(local), environment);
}

}  // namespace tarnwick::service
