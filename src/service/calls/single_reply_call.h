#ifndef TARNWICK_SERVICE_CALLS_SINGLE_REPLY_CALL_H_
#define TARNWICK_SERVICE_CALLS_SINGLE_REPLY_CALL_H_

#include <optional>
#include <string>

#include "service/calls/forwarding_call.h"

namespace tarnwick::service {

// A call answered by one upstream reply message: the unary methods and
// AddArtifacts. Further upstream replies are read and dropped, since gRPC
// holds upstream's status back while a message is unread. Threading and
// lifetime as ForwardingCall's.
class SingleReplyCall : public ForwardingCall {
 protected:
  SingleReplyCall(std::unique_ptr<LocalCall> local,
                  CallEnvironment& environment, ReplyPass reply_pass);

  // Records the upstream read; the shape records the rest.
  void RecordReply(Op op, bool ok);
  // Reads the reply and asks for the status, once the request is written or
  // being written.
  void StartReplyRead();
  // AdvanceReply() // In kForwarding: relays the first reply, reads on until
  // upstream's replies end (its status comes only then), then answers.
  void AdvanceReply();

  std::string caller_session_id_;

 private:
  void Answer();

  ReplyPass reply_pass_;
  grpc::ByteBuffer reply_in_;
  // A read has come back, with its `ok`.
  std::optional<bool> read_back_;
  std::optional<grpc::ByteBuffer> reply_;
  // Of the reply relayed; written by the relay, which may run on a worker.
  std::string server_side_session_id_;
  std::optional<grpc::Status> failure_;
  bool replies_ended_ = false;
};

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_CALLS_SINGLE_REPLY_CALL_H_
