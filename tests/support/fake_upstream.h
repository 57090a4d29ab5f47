#ifndef TARNWICK_TESTS_SUPPORT_FAKE_UPSTREAM_H_
#define TARNWICK_TESTS_SUPPORT_FAKE_UPSTREAM_H_

#include <absl/base/thread_annotations.h>
#include <absl/time/time.h>
#include <grpcpp/server.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "spark/connect/base.grpc.pb.h"
#include "spark/connect/base.pb.h"

namespace tarnwick::test_support {

// What the fake puts into `server_side_session_id` of its default replies.
inline constexpr char kFakeServerSideSessionId[] = "fake-server-side-session";

// One call as the fake upstream received it.
struct RecordedCall {
  // The method name without the service, e.g. "Config".
  std::string method;
  // The client's metadata as the server sees it (`client_metadata()`).
  std::multimap<std::string, std::string> metadata;
  // The serialized request messages in arrival order: one for every method
  // but AddArtifacts, which records each message of its stream.
  std::vector<std::string> requests;
  // The client's address as the server sees it (`peer()`), e.g.
  // "ipv4:127.0.0.1:40112": calls with the same peer came over the same
  // connection.
  std::string peer;
};

// Keeps server streams open after their replies, with nothing more sent,
// until released: upstream gone quiet under a long query. Thread-safe; the
// handlers and the test share it.
class StreamHold {
 public:
  // Ends every held stream with its handler's status; a stream that reaches
  // the hold afterwards ends at once.
  void Release() ABSL_LOCKS_EXCLUDED(mu_);

  // For the fake's streams: runs `finish` at the release, or now when
  // released already. `finish` must be safe to run after its stream ended.
  void Hold(std::function<void()> finish) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  std::mutex mu_;
  bool released_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> held_ ABSL_GUARDED_BY(mu_);
};

// How the fake answers each method. A handler runs on a gRPC thread, once
// per call, after the call's requests are complete (after the last
// AddArtifacts message). It may block, but every call it delays delays the
// fake's shutdown too. Returning a non-OK status sends that status and no
// reply; for the streaming replies, the messages already in the vector are
// sent before the status.
struct FakeUpstreamHandlers {
  template <typename Request, typename Response>
  using Unary = std::function<grpc::Status(grpc::CallbackServerContext&,
                                           const Request&, Response&)>;
  template <typename Request, typename Response>
  using ServerStream = std::function<grpc::Status(
      grpc::CallbackServerContext&, const Request&, std::vector<Response>&)>;
  template <typename Request, typename Response>
  using ClientStream = std::function<grpc::Status(
      grpc::CallbackServerContext&, const std::vector<Request>&, Response&)>;

  ServerStream<spark::connect::ExecutePlanRequest,
               spark::connect::ExecutePlanResponse>
      execute_plan;
  Unary<spark::connect::AnalyzePlanRequest, spark::connect::AnalyzePlanResponse>
      analyze_plan;
  Unary<spark::connect::ConfigRequest, spark::connect::ConfigResponse> config;
  ClientStream<spark::connect::AddArtifactsRequest,
               spark::connect::AddArtifactsResponse>
      add_artifacts;
  Unary<spark::connect::ArtifactStatusesRequest,
        spark::connect::ArtifactStatusesResponse>
      artifact_status;
  Unary<spark::connect::InterruptRequest, spark::connect::InterruptResponse>
      interrupt;
  ServerStream<spark::connect::ReattachExecuteRequest,
               spark::connect::ExecutePlanResponse>
      reattach_execute;
  Unary<spark::connect::ReleaseExecuteRequest,
        spark::connect::ReleaseExecuteResponse>
      release_execute;
  Unary<spark::connect::ReleaseSessionRequest,
        spark::connect::ReleaseSessionResponse>
      release_session;
  Unary<spark::connect::FetchErrorDetailsRequest,
        spark::connect::FetchErrorDetailsResponse>
      fetch_error_details;

  // When set, ExecutePlan and ReattachExecute send their response head and
  // replies, then hold the stream on `hold_streams` before their status; a
  // stream cancelled while held ends CANCELLED.
  std::shared_ptr<StreamHold> hold_streams;
};

// A stand-in for the remote Spark Connect endpoint: a TLS gRPC server (on
// 127.0.0.1 unless told otherwise) serving the typed `SparkConnectService`. It
// records every call and answers through `FakeUpstreamHandlers`; a method
// without a handler answers OK with one reply whose `session_id` echoes the
// request's (the first message's for AddArtifacts) and whose
// `server_side_session_id` is kFakeServerSideSessionId.
//
// Thread safety: every method may be called from any thread while calls are
// in flight. Lifetime: the destructor shuts the server down, cancelling
// calls still open after a short grace period, and returns once no handler
// runs any more.
class FakeUpstream {
 public:
  // Starts serving on `listen_host`:`port` (port 0 picks a free port) with
  // the given certificate chain and key (PEM), and with `server_args` as
  // integer channel arguments of the server (its ping policy, say). Returns
  // null and sets `*error` when the address cannot be bound.
  static std::unique_ptr<FakeUpstream> Start(
      const std::string& cert_pem, const std::string& key_pem, int port,
      std::string* error, const std::string& listen_host = "127.0.0.1",
      const std::map<std::string, int>& server_args = {});
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  // The port actually bound.
  int port() const { return port_; }

  // Replaces the handlers; calls that already started keep the old ones.
  void SetHandlers(FakeUpstreamHandlers handlers) ABSL_LOCKS_EXCLUDED(mu_);

  // Returns a copy of the calls received so far, in the order they arrived.
  std::vector<RecordedCall> calls() const ABSL_LOCKS_EXCLUDED(mu_);

  // Waits until at least `count` calls have been recorded or `timeout` has
  // passed. Returns whether the count was reached.
  bool WaitForCalls(size_t count, absl::Duration timeout) const
      ABSL_LOCKS_EXCLUDED(mu_);

 private:
  class Service;
  FakeUpstream();

  // Records a call whose requests are complete; returns the handlers to use.
  FakeUpstreamHandlers Record(RecordedCall call) ABSL_LOCKS_EXCLUDED(mu_);

  // A std::mutex: ThreadSanitizer sees it, unlike Debian's abseil.
  mutable std::mutex mu_;
  mutable std::condition_variable recorded_;
  FakeUpstreamHandlers handlers_ ABSL_GUARDED_BY(mu_);
  std::vector<RecordedCall> calls_ ABSL_GUARDED_BY(mu_);

  // The server refers to the service: declared first, destroyed last.
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace tarnwick::test_support

#endif  // TARNWICK_TESTS_SUPPORT_FAKE_UPSTREAM_H_
