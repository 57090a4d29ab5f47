/*
 * Converts between strings and gRPC byte buffers and runs one bidirectional call on them with
 * gRPC's callback API. RawCall::Run() queues the first read and the first write, starts the call
 * and blocks; each completed operation then starts the next from a gRPC callback. OnDone() stores
 * the status and wakes Run(), which copies status and replies out.
 */
#include "support/raw_call.h"

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include <memory>

#include "support/constants.h"
#include "support/waiting.h"

namespace tarnwick::test_support {

std::string Bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& slice : slices) {
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return out;
}

grpc::ByteBuffer Buffer(std::string_view bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}
namespace {

// Makes one call on `path` through the generic stub: writes `messages`,
// half-closes, reads every reply and waits for the status.
class RawCall final
    : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  static RawOutcome Run(grpc::Channel& channel, const std::string& path,
                        const std::vector<std::string>& messages) {
    grpc::GenericStub stub(std::shared_ptr<grpc::Channel>(
        &channel, [](grpc::Channel*) {}));  // borrowed for the call
    grpc::ClientContext context;
    context.set_deadline(CallDeadline());
    RawCall call(messages);
    stub.PrepareBidiStreamingCall(&context, path, grpc::StubOptions(), &call);
    // Operations started before StartCall() wait for it, so no callback can touch next_ or in_
    // while this thread is still setting the call up.
    call.StartRead(&call.in_);
    call.WriteNext();
    call.StartCall();
    RawOutcome outcome;
    outcome.finished = call.done_.WaitFor(kWaitLimit);
    // The reactor lives on this stack frame, so a late call is cancelled and given a second limit
    // to reach OnDone(). `finished` stays false even if that works.
    if (!outcome.finished) {
      context.TryCancel();
      call.done_.WaitFor(kWaitLimit);
    }
    outcome.status = call.status_;
    outcome.replies = call.replies_;
    return outcome;
  }

  void OnWriteDone(bool ok) override {
    if (ok) WriteNext();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    replies_.push_back(Bytes(in_));
    StartRead(&in_);
  }
  void OnDone(const grpc::Status& status) override {
    status_ = status;
    done_.Notify();
  }

 private:
  explicit RawCall(const std::vector<std::string>& messages) {
    for (const std::string& message : messages) out_.push_back(Buffer(message));
  }

  // Writes happen one at a time: the next starts when the previous is done.
  void WriteNext() {
    // Two messages give write 0, write 1, then the half-close at next_ == 2; an empty list
    // half-closes at once.
    if (next_ == out_.size()) {
      StartWritesDone();
      return;
    }
    StartWrite(&out_[next_++]);
  }

  std::vector<grpc::ByteBuffer> out_;
  size_t next_ = 0;
  grpc::ByteBuffer in_;
  std::vector<std::string> replies_;
  grpc::Status status_;
  Event done_;
};

}  // namespace

RawOutcome RunRawCall(grpc::Channel& channel, const std::string& path,
                      const std::vector<std::string>& messages) {
  return RawCall::Run(channel, path, messages);
}

}  // namespace tarnwick::test_support
