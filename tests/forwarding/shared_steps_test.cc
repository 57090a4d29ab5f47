// The steps all ten forwarded calls share, one table over the methods: the
// call log line, the session swap (an upload's messages too), the
// credentials and routing headers, the caller's other metadata, the caller's
// session id put back into every reply, and upstream statuses passed through.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "service/calls/session_callers.h"
#include "support/call_metadata.h"
#include "support/captured_log.h"
#include "support/constants.h"
#include "support/fake_upstream.h"
#include "support/forwarding_fixture.h"
#include "support/in_process_proxy.h"

namespace tarnwick::test_support {
namespace {

namespace sc = spark::connect;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::SizeIs;

// Every fake reply carries this id, and the tests expect to receive it as is, so a proxy that
// rewrote more than session_id would be noticed.
constexpr char kServerSide[] = "upstream-server-side";
// Differs from the caller ids the tests use, so a reply whose session id was not put back fails
// the comparison instead of matching by chance.
constexpr char kUpstreamSession[] = "upstream-chosen-session";
// Replies of a streamed answer; messages of an upload.
constexpr int kStreamLength = 2;

// Decides what a test may expect: how many replies arrive, whether the caller's metadata and
// deadline reach upstream, and which form the log line takes.
enum class Shape { kUnary, kServerStreaming, kClientStreaming };

// How the fake upstream answers the call under test.
struct UpstreamAnswer {
  // A default-constructed answer is a plain success: OK status, no extra metadata, and a session
  // id the proxy has to replace.
  std::string reply_session_id = kUpstreamSession;
  // Non-OK: unary calls get this status instead of a reply, streamed calls
  // get it after their replies.
  grpc::Status status;
  // Sent as initial metadata, ahead of any reply; `trail` goes out with the final status.
  Metadata head;
  Metadata trail;
  // Sees the upstream call's context, if set.
  std::function<void(grpc::CallbackServerContext&)> observe;
};

// What the caller's side of one call saw. The two id lists grow together, one entry for each
// reply, and stay empty when a call fails without delivering any.
struct CallOutcome {
  grpc::Status status;
  std::vector<std::string> session_ids;      // of each reply received
  std::vector<std::string> server_side_ids;  // of each reply received
  Metadata initial;
  Metadata trailing;
};

// One row of the table. The std::function members hide the request and response types, so methods
// with unrelated messages fit in one vector and the test bodies need no templates. A test installs
// `answer` in the fake upstream, runs `call` through the proxy, then uses `with_session` to undo
// the forwarding changes and compare the recorded bytes with the sent ones.
struct MethodCase {
  std::string name;
  Shape shape;
  std::function<void(const UpstreamAnswer&, FakeUpstreamHandlers&)> answer;
  // Calls the method with requests whose session_id is `session_id`;
  // appends each request sent, serialized, to `sent`.
  std::function<CallOutcome(Stub&, grpc::ClientContext&,
                            const std::string& session_id,
                            std::vector<std::string>& sent)>
      call;
  // Parses a recorded request, stores its session_id in `seen` and returns
  // it serialized again with `session_id` in its place (and whatever else the
  // forwarding changes put back as the test sent it).
  std::function<std::string(const std::string& recorded,
                            const std::string& session_id, std::string& seen)>
      with_session;

  // googletest finds this operator when it prints the parameter of a failing test, which then
  // shows the method's name instead of raw bytes.
  friend std::ostream& operator<<(std::ostream& out, const MethodCase& c) {
    return out << c.name;
  }
};

// Runs inside the upstream handler, before it returns its status, so the metadata is in place when
// the answer goes out.
void Apply(const UpstreamAnswer& answer, grpc::CallbackServerContext& context) {
  if (answer.observe) answer.observe(context);
  for (const auto& [key, value] : answer.head) {
    context.AddInitialMetadata(key, value);
  }
  for (const auto& [key, value] : answer.trail) {
    context.AddTrailingMetadata(key, value);
  }
}

// Fills fields besides session_id, so that dropping or altering them in forwarding changes the
// bytes. The index ends up in client_type: the two messages of an upload say "forwarding-test/0"
// and "forwarding-test/1", which exposes a swapped order.
template <typename Request>
Request NewRequest(const std::string& session_id, int index) {
  Request request;
  request.set_session_id(session_id);
  request.set_client_type("forwarding-test/" + std::to_string(index));
  request.mutable_user_context()->set_user_id("user-42");
  return request;
}

// Undoes the session swap. If the proxy changed nothing but session_id, putting the caller's id
// back gives exactly the bytes the test sent; any other difference survives the round trip and
// breaks the comparison. A request that does not parse yields a marker text that equals no sent
// request, and leaves `seen` untouched.
template <typename Request>
std::string WithSession(const std::string& recorded,
                        const std::string& session_id, std::string& seen) {
  Request request;
  if (!request.ParseFromString(recorded)) return "<does not parse>";
  // Read before the next line overwrites it; this is the id that actually reached upstream.
  seen = request.session_id();
  request.set_session_id(session_id);
  return request.SerializeAsString();
}

// ReleaseSession goes with reconnection allowed, which the test never asks.
std::string ReleaseWithSession(const std::string& recorded,
                               const std::string& session_id,
                               std::string& seen) {
  sc::ReleaseSessionRequest request;
  if (!request.ParseFromString(recorded)) return "<does not parse>";
  // Checked before clearing. Otherwise a request forwarded without the flag would look just like a
  // correct one.
  if (!request.allow_reconnect()) return "<reconnect not allowed>";
  request.clear_allow_reconnect();
  // The request is serialized again so that the common helper can do the session part and fill
  // `seen`.
  return WithSession<sc::ReleaseSessionRequest>(request.SerializeAsString(),
                                                session_id, seen);
}

// ExecutePlan goes with one more tag, naming the caller the proxy saw.
std::string ExecutePlanWithSession(const std::string& recorded,
                                   const std::string& session_id,
                                   std::string& seen) {
  sc::ExecutePlanRequest request;
  if (!request.ParseFromString(recorded)) return "<does not parse>";
  // Guards the index below, which would be -1 for an empty list.
  if (request.tags().empty()) return "<no caller tag>";
  // A copy, not a reference, because RemoveLast takes the element away before the comparison
  // below. Only the last tag is removed: NewRequest sets none, so a second added tag would stay in
  // `rest` and make it differ from what was sent.
  const std::string caller_tag = request.tags(request.tags_size() - 1);
  request.mutable_tags()->RemoveLast();
  const std::string rest = WithSession<sc::ExecutePlanRequest>(
      request.SerializeAsString(), session_id, seen);
  // `session_id` is the caller's id here, so the tag must name the caller and not the proxy's own
  // session. `seen` is already filled when a wrong tag is reported.
  return caller_tag == service::CallerTag(session_id) ? rest
                                                      : "<another's tag>";
}

// A template over the reply type, since the response messages share these two accessors but no
// common base that declares them.
void RecordReply(const auto& reply, CallOutcome& outcome) {
  outcome.session_ids.push_back(reply.session_id());
  outcome.server_side_ids.push_back(reply.server_side_session_id());
}

// Call it only once the call has finished: gRPC makes the trailing metadata available together
// with the final status.
void RecordMetadata(const grpc::ClientContext& context, CallOutcome& outcome) {
  outcome.initial = ToMetadata(context.GetServerInitialMetadata());
  outcome.trailing = ToMetadata(context.GetServerTrailingMetadata());
}

// Builds a case from two member pointers, the handler slot in the fake and the method of the stub.
// Both mention Request and Response, so the compiler deduces the types and rejects a pair that
// does not belong together.
template <typename Request, typename Response>
MethodCase Unary(std::string name,
                 FakeUpstreamHandlers::Unary<Request, Response>
                     FakeUpstreamHandlers::*handler,
                 grpc::Status (Stub::*rpc)(grpc::ClientContext*, const Request&,
                                           Response*)) {
  MethodCase method;
  method.name = std::move(name);
  method.shape = Shape::kUnary;
  method.answer = [handler](const UpstreamAnswer& answer,
                            FakeUpstreamHandlers& handlers) {
    // The answer is captured by value because the handler outlives the caller's object; Answer({})
    // even passes a temporary. The same holds for the other two shapes.
    handlers.*handler = [answer](grpc::CallbackServerContext& context,
                                 const Request&, Response& reply) {
      Apply(answer, context);
      reply.set_session_id(answer.reply_session_id);
      reply.set_server_side_session_id(kServerSide);
      return answer.status;
    };
  };
  method.call = [rpc](Stub& stub, grpc::ClientContext& context,
                      const std::string& session_id,
                      std::vector<std::string>& sent) {
    const Request request = NewRequest<Request>(session_id, 0);
    sent.push_back(request.SerializeAsString());
    Response reply;
    CallOutcome outcome;
    outcome.status = (stub.*rpc)(&context, request, &reply);
    // A failed unary call delivers no reply, so recording here would add an empty id that never
    // came from the proxy.
    if (outcome.status.ok()) RecordReply(reply, outcome);
    RecordMetadata(context, outcome);
    return outcome;
  };
  method.with_session = &WithSession<Request>;
  return method;
}

// Both streamed methods answer with ExecutePlanResponse, which leaves the request as the only type
// that varies.
template <typename Request>
MethodCase ServerStreaming(
    std::string name,
    FakeUpstreamHandlers::ServerStream<Request, sc::ExecutePlanResponse>
        FakeUpstreamHandlers::*handler,
    std::unique_ptr<grpc::ClientReader<sc::ExecutePlanResponse>> (Stub::*rpc)(
        grpc::ClientContext*, const Request&)) {
  MethodCase method;
  method.name = std::move(name);
  method.shape = Shape::kServerStreaming;
  method.answer = [handler](const UpstreamAnswer& answer,
                            FakeUpstreamHandlers& handlers) {
    handlers.*
        handler = [answer](grpc::CallbackServerContext& context, const Request&,
                           std::vector<sc::ExecutePlanResponse>& replies) {
      Apply(answer, context);
      for (int i = 0; i < kStreamLength; ++i) {
        sc::ExecutePlanResponse& reply = replies.emplace_back();
        reply.set_session_id(answer.reply_session_id);
        reply.set_server_side_session_id(kServerSide);
        // Gives the replies of one stream different contents, "response-0" and "response-1".
        reply.set_response_id("response-" + std::to_string(i));
      }
      return answer.status;
    };
  };
  method.call = [rpc](Stub& stub, grpc::ClientContext& context,
                      const std::string& session_id,
                      std::vector<std::string>& sent) {
    const Request request = NewRequest<Request>(session_id, 0);
    sent.push_back(request.SerializeAsString());
    auto reader = (stub.*rpc)(&context, request);
    CallOutcome outcome;
    sc::ExecutePlanResponse reply;
    while (reader->Read(&reply)) RecordReply(reply, outcome);
    // Finish comes after Read has returned false, when the stream is drained. Replies read before
    // a failing status therefore stay in the outcome.
    outcome.status = reader->Finish();
    RecordMetadata(context, outcome);
    return outcome;
  };
  // Resolved at compile time for each request type. Only ExecutePlan has a caller tag to take off;
  // ReattachExecute needs just the session put back.
  if constexpr (std::is_same_v<Request, sc::ExecutePlanRequest>) {
    method.with_session = &ExecutePlanWithSession;
  } else {
    method.with_session = &WithSession<Request>;
  }
  return method;
}

// The one upload in the table, so it is written out instead of being a template. The handler
// ignores the messages it is given, because the tests check them through the calls the fake
// records.
MethodCase AddArtifacts() {
  MethodCase method;
  method.name = "AddArtifacts";
  method.shape = Shape::kClientStreaming;
  method.answer = [](const UpstreamAnswer& answer,
                     FakeUpstreamHandlers& handlers) {
    handlers.add_artifacts = [answer](
                                 grpc::CallbackServerContext& context,
                                 const std::vector<sc::AddArtifactsRequest>&,
                                 sc::AddArtifactsResponse& reply) {
      Apply(answer, context);
      reply.set_session_id(answer.reply_session_id);
      reply.set_server_side_session_id(kServerSide);
      return answer.status;
    };
  };
  method.call = [](Stub& stub, grpc::ClientContext& context,
                   const std::string& session_id,
                   std::vector<std::string>& sent) {
    // Declared before the writer because gRPC fills it in when the call finishes, so it has to
    // live until then.
    sc::AddArtifactsResponse reply;
    auto writer = stub.AddArtifacts(&context, &reply);
    for (int i = 0; i < kStreamLength; ++i) {
      auto request = NewRequest<sc::AddArtifactsRequest>(session_id, i);
      request.mutable_artifact_chunk()->set_data("chunk-" + std::to_string(i));
      sent.push_back(request.SerializeAsString());
      // A false result means the stream is already broken. Stopping here lets Finish report the
      // reason as the call's status.
      if (!writer->Write(request)) break;
    }
    // Tells the receiver that no more messages follow. A side that reads to the end of the upload
    // would otherwise keep waiting, and Finish with it, until the deadline.
    writer->WritesDone();
    CallOutcome outcome;
    outcome.status = writer->Finish();
    if (outcome.status.ok()) RecordReply(reply, outcome);
    RecordMetadata(context, outcome);
    return outcome;
  };
  method.with_session = &WithSession<sc::AddArtifactsRequest>;
  return method;
}

MethodCase ReleaseSession() {
  MethodCase method =
      Unary("ReleaseSession", &FakeUpstreamHandlers::release_session,
            &Stub::ReleaseSession);
  // Replaces the plain helper that Unary installed, which would leave allow_reconnect set and
  // never match the sent bytes.
  method.with_session = &ReleaseWithSession;
  return method;
}

// Each name serves three purposes: it is compared with the method the fake recorded, it starts the
// expected log line, and it becomes part of the test's name. It must therefore be the exact RPC
// name, unique and free of characters googletest does not accept.
std::vector<MethodCase> AllMethods() {
  using H = FakeUpstreamHandlers;
  return {
      ServerStreaming<sc::ExecutePlanRequest>("ExecutePlan", &H::execute_plan,
                                              &Stub::ExecutePlan),
      Unary("AnalyzePlan", &H::analyze_plan, &Stub::AnalyzePlan),
      Unary("Config", &H::config, &Stub::Config),
      AddArtifacts(),
      Unary("ArtifactStatus", &H::artifact_status, &Stub::ArtifactStatus),
      Unary("Interrupt", &H::interrupt, &Stub::Interrupt),
      ServerStreaming<sc::ReattachExecuteRequest>(
          "ReattachExecute", &H::reattach_execute, &Stub::ReattachExecute),
      Unary("ReleaseExecute", &H::release_execute, &Stub::ReleaseExecute),
      ReleaseSession(),
      Unary("FetchErrorDetails", &H::fetch_error_details,
            &Stub::FetchErrorDetails),
  };
}

// For caller "caller-session-7" and Config this gives "Config: client_session=caller-session-7,
// proxy_session=" followed by the proxy's id. An empty caller id leaves nothing between
// "client_session=" and the comma. An upload's line names no session.
std::string CallLogLine(const MethodCase& method, const std::string& caller,
                        const std::string& proxy_session) {
  if (method.shape == Shape::kClientStreaming) return "AddArtifacts: streaming";
  return method.name + ": client_session=" + caller +
         ", proxy_session=" + proxy_session;
}

// What a caller puts into its metadata besides its request.
void AddCallerMetadata(grpc::ClientContext& context) {
  // Sent twice because metadata keys may repeat: the proxy has to remove both values, not just the
  // first.
  context.AddMetadata("authorization", "Bearer caller-one");
  context.AddMetadata("authorization", "Bearer caller-two");
  // Both routing names are sent, so in either mode one of them collides with the proxy's own entry
  // and the other shows what happens to a name the proxy does not set.
  context.AddMetadata("x-databricks-session-id", "caller-routing");
  context.AddMetadata("x-databricks-cluster-id", "caller-cluster");
  context.AddMetadata("x-custom", "custom value");
  // The "-bin" suffix is what lets gRPC carry arbitrary bytes. The explicit length 3 is needed
  // because the value starts with a zero byte and would otherwise be an empty string.
  context.AddMetadata("x-trace-bin", std::string("\0\xff\x01", 3));
}

// Holds the proxy, the fake upstream and a stub for one method of the table. A test first installs
// an answer with Answer, then makes calls with Call; a test that needs other proxy options calls
// StartProxy before that.
class SharedStepsTest
    : public ForwardingTestBase<::testing::TestWithParam<MethodCase>> {
 protected:
  void SetUp() override {
    StartWithFake();
    // A failed ASSERT inside StartWithFake only leaves that function, so without this check the
    // next line could use a proxy that never started.
    if (HasFatalFailure()) return;
    stub_ = proxy_->NewStub();
  }

  // Replaces the proxy, keeping the upstream.
  void StartProxy(InProcessProxy::Options options) {
    proxy_ = InProcessProxy::Start(fake_->port(), std::move(options));
    ASSERT_NE(proxy_, nullptr);
    // The earlier stub is connected to the proxy just replaced, so calls need a new one.
    stub_ = proxy_->NewStub();
  }

  // Fills in only the handler of the method under test and replaces the fake's whole set. It stays
  // in force for later calls until the next Answer.
  void Answer(const UpstreamAnswer& answer) {
    FakeUpstreamHandlers handlers;
    GetParam().answer(answer, handlers);
    fake_->SetHandlers(std::move(handlers));
  }

  // Calls the method under test; `last_call` gets what upstream recorded.
  CallOutcome Call(const std::string& caller_session,
                   std::vector<std::string>& sent,
                   std::vector<std::string>& log,
                   std::optional<RecordedCall>& last_call) {
    grpc::ClientContext context;
    // Keeps a stuck call from hanging the test, and gives the proxy a deadline to pass on.
    context.set_deadline(CallDeadline());
    AddCallerMetadata(context);
    // The log and the fake's call list keep growing across calls, so both positions are taken
    // right before the call and only what comes after them is looked at.
    const size_t mark = CapturedLog::Get().Mark();
    const size_t calls_before = fake_->calls().size();
    CallOutcome outcome =
        GetParam().call(*stub_, context, caller_session, sent);
    log = CapturedLog::Get().MessagesSince(mark);
    const auto calls = fake_->calls();
    // Left unset unless exactly one upstream call was made, so a test cannot go on to inspect a
    // record from an earlier call. The count is an EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    if (calls.size() == calls_before + 1) last_call = calls.back();
    EXPECT_EQ(calls.size(), calls_before + 1) << "upstream calls made";
    return outcome;
  }

  std::unique_ptr<Stub> stub_;
};

TEST_P(SharedStepsTest, ForwardsWithOwnSessionAndCredentials) {
  const MethodCase& method = GetParam();
  const bool forwards_metadata = method.shape != Shape::kClientStreaming;
  std::mutex mu;
  std::vector<bool> upstream_deadlines;  // guarded by mu
  UpstreamAnswer answer;
  // Runs on a gRPC server thread, hence the mutex. It refers to locals of this test, so no
  // upstream call may still be running when the body ends.
  answer.observe = [&](grpc::CallbackServerContext& context) {
    std::lock_guard<std::mutex> lock(mu);
    // gRPC reports the maximum time point for a call without a deadline, so true means that one
    // arrived.
    upstream_deadlines.push_back(context.deadline() !=
                                 std::chrono::system_clock::time_point::max());
  };
  Answer(answer);

  // An empty session id is swapped and set back like any other.
  for (const std::string caller : {"caller-session-7", ""}) {
    SCOPED_TRACE("caller session \"" + caller + "\"");
    std::vector<std::string> sent, log;
    std::optional<RecordedCall> upstream_call;
    const CallOutcome outcome = Call(caller, sent, log, upstream_call);
    ASSERT_TRUE(outcome.status.ok())
        << outcome.status.error_code() << " " << outcome.status.error_message();
    // ElementsAre also fixes the count: a second log line for the call fails the test.
    EXPECT_THAT(log,
                ElementsAre(CallLogLine(method, caller, proxy_->session_id())));
    ASSERT_TRUE(upstream_call.has_value());
    EXPECT_EQ(upstream_call->method, method.name);

    // Only session_id changes, in each of an upload's messages too.
    ASSERT_EQ(upstream_call->requests.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      std::string seen;
      // With caller "caller-session-7", the recorded request holds the proxy's id; the helper
      // moves that into `seen`, writes "caller-session-7" back, and the result must equal the sent
      // bytes.
      EXPECT_EQ(method.with_session(upstream_call->requests[i], caller, seen),
                sent[i]);
      EXPECT_EQ(seen, proxy_->session_id());
    }

    // Ours replace the caller's entries of the same name.
    const Metadata& metadata = upstream_call->metadata;
    // Exactly one value may remain, so both of the caller's tokens must be gone and not merely be
    // followed by ours.
    EXPECT_THAT(ValuesOf(metadata, "authorization"),
                ElementsAre(std::string("Bearer ") + kSecretToken));
    EXPECT_THAT(ValuesOf(metadata, "x-databricks-session-id"),
                ElementsAre(proxy_->session_id()));
    if (forwards_metadata) {
      EXPECT_THAT(ValuesOf(metadata, "x-databricks-cluster-id"),
                  ElementsAre("caller-cluster"));
      EXPECT_THAT(ValuesOf(metadata, "x-custom"), ElementsAre("custom value"));
      EXPECT_THAT(ValuesOf(metadata, "x-trace-bin"),
                  ElementsAre(std::string("\0\xff\x01", 3)));
    } else {
      // An upload carries the proxy's own entries checked above but none of the caller's.
      EXPECT_THAT(ValuesOf(metadata, "x-databricks-cluster-id"), IsEmpty());
      EXPECT_THAT(ValuesOf(metadata, "x-custom"), IsEmpty());
      EXPECT_THAT(ValuesOf(metadata, "x-trace-bin"), IsEmpty());
    }

    // Two replies for a streamed answer, otherwise one. The count is checked first because Each
    // also holds for an empty list.
    const size_t replies =
        method.shape == Shape::kServerStreaming ? kStreamLength : 1;
    EXPECT_THAT(outcome.session_ids, SizeIs(replies));
    EXPECT_THAT(outcome.session_ids, Each(Eq(caller)));
    EXPECT_THAT(outcome.server_side_ids, Each(Eq(kServerSide)));
  }

  // The caller's deadline travels on, except with an upload.
  std::lock_guard<std::mutex> lock(mu);
  // One entry for each of the two caller ids: both true, or both false for an upload.
  EXPECT_THAT(upstream_deadlines,
              ElementsAre(forwards_metadata, forwards_metadata));
}

TEST_P(SharedStepsTest, ClusterModeRoutesByClusterId) {
  const MethodCase& method = GetParam();
  const bool forwards_metadata = method.shape != Shape::kClientStreaming;
  InProcessProxy::Options options;
  options.cluster_id = "0321-104500-cluster";
  // Comes before Answer and Call so that the call goes through the new proxy; the fake upstream
  // remains the same one.
  StartProxy(options);
  Answer({});

  std::vector<std::string> sent, log;
  std::optional<RecordedCall> upstream_call;
  const CallOutcome outcome =
      Call("caller-session-9", sent, log, upstream_call);
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_THAT(log, ElementsAre(CallLogLine(method, "caller-session-9",
                                           proxy_->session_id())));
  ASSERT_TRUE(upstream_call.has_value());
  const Metadata& metadata = upstream_call->metadata;
  EXPECT_THAT(ValuesOf(metadata, "authorization"),
              ElementsAre(std::string("Bearer ") + kSecretToken));
  // The caller sent "caller-cluster" under this name, so the configured id must have replaced it.
  EXPECT_THAT(ValuesOf(metadata, "x-databricks-cluster-id"),
              ElementsAre("0321-104500-cluster"));
  // The routing name we do not add is the caller's own, forwarded as sent.
  if (forwards_metadata) {
    EXPECT_THAT(ValuesOf(metadata, "x-databricks-session-id"),
                ElementsAre("caller-routing"));
  } else {
    EXPECT_THAT(ValuesOf(metadata, "x-databricks-session-id"), IsEmpty());
  }
  // The body still carries our session id.
  ASSERT_EQ(upstream_call->requests.size(), sent.size());
  std::string seen;
  // Looking at the first message is enough here, as the test above compares each one. Index 0
  // exists because `call` records at least one sent request and the sizes were just found equal.
  EXPECT_EQ(
      method.with_session(upstream_call->requests[0], "caller-session-9", seen),
      sent[0]);
  EXPECT_EQ(seen, proxy_->session_id());
}

TEST_P(SharedStepsTest, UpstreamStatusPassesThroughUnchanged) {
  const MethodCase& method = GetParam();
  // The explicit length keeps the bytes after the embedded zero; without it the string would end
  // after two bytes.
  const std::string details("\x08\x09\0\xff binary details", 20);
  UpstreamAnswer answer;
  // The percent sign, the non-ASCII letter and the newline all need escaping in gRPC's status
  // message header, so a proxy that escapes twice or not at all would change the text.
  answer.status = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                               "upstream says no: 100% caf\xc3\xa9\n", details);
  answer.trail = {{"x-why", "because"},
                  {"x-why-bin", std::string("\0\x01", 2)}};
  Answer(answer);

  std::vector<std::string> sent, log;
  std::optional<RecordedCall> upstream_call;
  const CallOutcome outcome =
      Call("caller-session-3", sent, log, upstream_call);
  EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(outcome.status.error_message(),
            "upstream says no: 100% caf\xc3\xa9\n");
  EXPECT_EQ(outcome.status.error_details(), details);
  // Contains and not an exact list, since the status details travel in the trailing metadata as
  // well.
  EXPECT_THAT(outcome.trailing, Contains(Pair("x-why", "because")));
  EXPECT_THAT(outcome.trailing,
              Contains(Pair("x-why-bin", std::string("\0\x01", 2))));
  // A failure logs nothing beyond the call's own line.
  EXPECT_THAT(log, ElementsAre(CallLogLine(method, "caller-session-3",
                                           proxy_->session_id())));
  // Replies streamed before the status stay delivered, with our fix-up.
  if (method.shape == Shape::kServerStreaming) {
    // Both replies left upstream with "upstream-chosen-session", so this also shows that the id is
    // put back in a stream that ends in failure.
    EXPECT_THAT(outcome.session_ids,
                ElementsAre("caller-session-3", "caller-session-3"));
  } else {
    EXPECT_THAT(outcome.session_ids, IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(AllMethods, SharedStepsTest,
                         ::testing::ValuesIn(AllMethods()),
                         [](const ::testing::TestParamInfo<MethodCase>& info) {
                           // Gives test names such as
                           // "AllMethods/SharedStepsTest.ClusterModeRoutesByClusterId/Config",
                           // which can be filtered by method, instead of a bare index.
                           return info.param.name;
                         });

}  // namespace
}  // namespace tarnwick::test_support
