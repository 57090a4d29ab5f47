#ifndef TARNWICK_SERVICE_COMPLETION_H_
#define TARNWICK_SERVICE_COMPLETION_H_

namespace tarnwick::service {

// The tag of one operation on the server's completion queue. The queue's
// thread calls Complete() once per started operation with gRPC's `ok`. Every
// tag handed to gRPC is a `Completion*` (cast to void*), so the loop needs no
// other knowledge of what completed.
class Completion {
 public:
  virtual void Complete(bool ok) = 0;

 protected:
  ~Completion() = default;
};

// AsTag() // Returns `completion` in the form gRPC takes a tag.
inline void* AsTag(Completion* completion) { return completion; }

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_COMPLETION_H_
