// An upstream that answers each call with a queued script, whatever its
// path: for what the typed fake cannot do (hang until cancelled, produce
// replies on demand, answer without a message, pause past a deadline).
#ifndef TARNWICK_TESTS_SUPPORT_SCRIPTED_UPSTREAM_H_
#define TARNWICK_TESTS_SUPPORT_SCRIPTED_UPSTREAM_H_

#include <absl/base/thread_annotations.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/call_metadata.h"
#include "support/waiting.h"

namespace tarnwick::test_support {

class ScriptedCall;

// What one scripted upstream call saw and did. Shared between the test and
// the call's reactor.
class CallProbe {
 public:
  Event requests_done;  // the proxy half-closed
  Event cancelled;      // the call was cancelled
  Event done;           // the reactor has finished

  std::string path() const {
    std::lock_guard<std::mutex> lock(mu_);
    return path_;
  }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // The deadline the upstream call arrived with, if any.
  std::optional<std::chrono::system_clock::time_point> deadline() const {
    std::lock_guard<std::mutex> lock(mu_);
    return deadline_;
  }
  // Replies the upstream has started to write so far.
  int produced() const {
    std::lock_guard<std::mutex> lock(mu_);
    return produced_;
  }
  // Waits until `count` replies have been started or `timeout` passes.
  bool WaitForProduced(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return produced_cv_.wait_for(lock, timeout,
                                 [&] { return produced_ >= count; });
  }

 private:
  friend class ScriptedCall;
  mutable std::mutex mu_;
  mutable std::condition_variable produced_cv_;
  std::string path_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> requests_ ABSL_GUARDED_BY(mu_);
  std::optional<std::chrono::system_clock::time_point> deadline_
      ABSL_GUARDED_BY(mu_);
  int produced_ ABSL_GUARDED_BY(mu_) = 0;
};

// How a scripted upstream call answers once the proxy has half-closed.
struct UpstreamScript {
  // Sent in the response head.
  Metadata initial;
  // Send the head at once, before any reply or the status.
  bool head_first = false;
  // Raw reply messages, each written after the previous one completed.
  std::vector<std::string> replies;
  // After the first `pause_after` replies, wait until the call's deadline
  // has passed (plus `pause_margin`) before going on. Needs a deadline.
  std::optional<size_t> pause_after;
  std::chrono::milliseconds pause_margin{300};
  // And at least until this moment, where the call's own deadline may be
  // earlier than the caller's.
  std::optional<std::chrono::system_clock::time_point> pause_not_before;
  // Then `generated` more replies from `generate(i)`, each produced only
  // when the previous write has completed: a producer on demand.
  int generated = 0;
  std::function<std::string(int)> generate;
  // Then either hang until cancelled, or end with `status` and `trailing`.
  bool hang = false;
  grpc::Status status;
  Metadata trailing;
};

// An upstream endpoint (TLS, test certificate) that answers each call with
// the next queued script, whatever its path. A call without a script gets
// UNIMPLEMENTED "no script". Deadline checks are off, so only the proxy
// decides what a deadline does. Thread-safe; destroy it before the proxy
// that calls it only once no test call is still open.
class ScriptedUpstream {
 public:
  // Returns null, having failed the test, when it cannot listen.
  static std::unique_ptr<ScriptedUpstream> Start();
  // Shuts the server down, cancelling calls still open after a second.
  ~ScriptedUpstream();
  ScriptedUpstream(const ScriptedUpstream&) = delete;
  ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

  int port() const { return port_; }

  // Queues the answer of the next call; the probe shows what it saw.
  std::shared_ptr<CallProbe> Expect(UpstreamScript script);

  // Calls that arrived so far, scripted or not.
  int calls() const;

  // Drops the scripts no call has taken.
  void DropUnused();

 private:
  class Service;
  ScriptedUpstream();

  // The server refers to the service: declared first, destroyed last.
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace tarnwick::test_support

#endif  // TARNWICK_TESTS_SUPPORT_SCRIPTED_UPSTREAM_H_
