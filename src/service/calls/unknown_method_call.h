#ifndef TARNWICK_SERVICE_CALLS_UNKNOWN_METHOD_CALL_H_
#define TARNWICK_SERVICE_CALLS_UNKNOWN_METHOD_CALL_H_

#include <memory>

#include "service/calls/local_call.h"
#include "service/calls/operation.h"

namespace tarnwick::service {

// A path that is none of the ten methods: status 12 without a message.
//
// Threading: created and run on the queue's thread. Lifetime: owns `local`
// and deletes itself once its finish and the local call's done event have
// both come back.
class UnknownMethodCall final : private CallCount::Entry,
                                private OperationOwner {
 public:
  // Start() // Answers `local`.
  static void Start(std::unique_ptr<LocalCall> local, CallCount& calls);

 private:
  UnknownMethodCall(std::unique_ptr<LocalCall> local, CallCount& calls);
  void Completed(Op op, bool ok) override;

  const std::unique_ptr<LocalCall> local_;
  Operation done_;
  Operation finish_;
};

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_CALLS_UNKNOWN_METHOD_CALL_H_
