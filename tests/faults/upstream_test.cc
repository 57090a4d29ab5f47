// What the upstream end can do wrong: cut its connection in the middle of a
// call, go away and come back, hang, or answer with an HTTP error or a bare
// status. The caller gets a status each time, and the proxy goes on serving.

#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "spark/connect/base.grpc.pb.h"
#include "support/captured_log.h"
#include "support/constants.h"
#include "support/fake_upstream.h"
#include "support/http2_client.h"
#include "support/in_process_proxy.h"
#include "support/proxy_binary.h"
#include "support/raw_upstream.h"
#include "support/test_certs.h"

namespace tarnwick::test_support {
namespace {

namespace sc = spark::connect;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string StreamReply(int i) {
  sc::ExecutePlanResponse reply;
  reply.set_session_id("upstream-session");
  reply.set_response_id("r-" + std::to_string(i));
  return reply.SerializeAsString();
}

std::string Describe(const grpc::Status& status) {
  return std::to_string(status.error_code()) + " \"" + status.error_message() +
         "\"";
}

// The outcome of one call made through the proxy.
struct Outcome {
  grpc::Status status;
  std::vector<std::string> response_ids;  // of streamed replies
  // Of the reply of Config and AddArtifacts.
  std::string server_side_session_id;
  std::chrono::steady_clock::time_point ended;
};

// Calls `method` with session id `session`; a stream is read to its end.
// `on_replies(n)` runs once `n` replies have been read, with the call still
// open; it returns when the call may go on.
Outcome Call(Stub& stub, const std::string& method,
             std::chrono::system_clock::time_point deadline,
             const std::string& session = "caller-session",
             const std::function<void(size_t)>& on_replies = nullptr) {
  grpc::ClientContext context;
  context.set_deadline(deadline);
  Outcome outcome;
  if (method == "ExecutePlan" || method == "ReattachExecute") {
    std::unique_ptr<grpc::ClientReader<sc::ExecutePlanResponse>> reader;
    if (method == "ExecutePlan") {
      sc::ExecutePlanRequest request;
      request.set_session_id(session);
      reader = stub.ExecutePlan(&context, request);
    } else {
      sc::ReattachExecuteRequest request;
      request.set_session_id(session);
      reader = stub.ReattachExecute(&context, request);
    }
    sc::ExecutePlanResponse reply;
    while (reader->Read(&reply)) {
      outcome.response_ids.push_back(reply.response_id());
      if (on_replies) on_replies(outcome.response_ids.size());
    }
    outcome.status = reader->Finish();
  } else if (method == "AddArtifacts") {
    sc::AddArtifactsResponse reply;
    auto writer = stub.AddArtifacts(&context, &reply);
    sc::AddArtifactsRequest message;
    message.set_session_id(session);
    message.mutable_artifact_chunk()->set_data("chunk");
    writer->Write(message);
    writer->WritesDone();
    outcome.status = writer->Finish();
    outcome.server_side_session_id = reply.server_side_session_id();
  } else if (method == "Config") {
    sc::ConfigRequest request;
    request.set_session_id(session);
    sc::ConfigResponse reply;
    outcome.status = stub.Config(&context, request, &reply);
    outcome.server_side_session_id = reply.server_side_session_id();
  } else if (method == "AnalyzePlan") {
    sc::AnalyzePlanRequest request;
    request.set_session_id(session);
    sc::AnalyzePlanResponse reply;
    outcome.status = stub.AnalyzePlan(&context, request, &reply);
  } else if (method == "Interrupt") {
    sc::InterruptRequest request;
    request.set_session_id(session);
    sc::InterruptResponse reply;
    outcome.status = stub.Interrupt(&context, request, &reply);
  } else {
    ADD_FAILURE() << "no call for " << method;
  }
  outcome.ended = std::chrono::steady_clock::now();
  return outcome;
}

bool IsStream(const std::string& method) {
  return method == "ExecutePlan" || method == "ReattachExecute";
}

class UpstreamFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_ = RawUpstream::Start(Certificates());
    ASSERT_NE(upstream_, nullptr);
    proxy_ = InProcessProxy::Start(upstream_->port());
    ASSERT_NE(proxy_, nullptr);
    stub_ = proxy_->NewStub();
  }

  void TearDown() override { CapturedLog::Get().ExpectNoToken(); }

  // Waits until upstream has seen the whole request of its `n`-th stream.
  bool WaitForRequest(size_t n) {
    return upstream_->WaitFor([n](const std::vector<RawStream>& streams) {
      return streams.size() >= n && streams[n - 1].ended;
    });
  }

  // After a lost connection the first call or two may still be put on it
  // as it closes (UNAVAILABLE "Transport closed"), before the channel has
  // seen the loss; then calls go through again.
  void ExpectReconnected() {
    std::vector<std::string> failures;
    for (int i = 0; i < 3; ++i) {
      upstream_->Answer(kServicePrefix + "Config", RawReply::Grpc({""}));
      const Outcome outcome = Call(*stub_, "Config", CallDeadline());
      if (outcome.status.ok()) return;
      EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::UNAVAILABLE)
          << Describe(outcome.status);
      failures.push_back(Describe(outcome.status));
    }
    ADD_FAILURE() << "not serving after the cut: "
                  << ::testing::PrintToString(failures);
  }

  // A normal call of every shape goes through.
  void ExpectServing() {
    for (const std::string method : {"Config", "ExecutePlan", "AddArtifacts"}) {
      upstream_->Answer(
          kServicePrefix + method,
          RawReply::Grpc({IsStream(method) ? StreamReply(0) : std::string()}));
      const Outcome outcome = Call(*stub_, method, CallDeadline());
      EXPECT_TRUE(outcome.status.ok())
          << method << " after the fault: " << Describe(outcome.status);
    }
  }

  std::unique_ptr<RawUpstream> upstream_;
  std::unique_ptr<InProcessProxy> proxy_;
  std::unique_ptr<Stub> stub_;
};

// ---------------------------------------------------------------------------
// The connection cut under a call.

struct CutCase {
  const char* method;
  bool reset;  // a TCP reset rather than an orderly close
};

std::ostream& operator<<(std::ostream& out, const CutCase& row) {
  return out << row.method << (row.reset ? "Reset" : "Closed");
}

class ConnectionCutTest : public UpstreamFaultTest,
                          public ::testing::WithParamInterface<CutCase> {};

TEST_P(ConnectionCutTest, CallEndsWithUnavailableAndTheNextOneWorks) {
  const CutCase& row = GetParam();
  const std::string method = row.method;
  // A stream is cut after two relayed replies, any other call while
  // upstream holds its request unanswered.
  upstream_->Answer(kServicePrefix + method,
                    IsStream(method)
                        ? RawReply::Open({StreamReply(0), StreamReply(1)})
                        : RawReply::Nothing());
  std::future<Outcome> call = std::async(std::launch::async, [&] {
    return Call(*stub_, method, CallDeadline(), "caller-session",
                [this, &row](size_t read) {
                  if (read == 2) upstream_->CutConnections(row.reset);
                });
  });
  if (!IsStream(method)) {
    ASSERT_TRUE(WaitForRequest(1));
    upstream_->CutConnections(row.reset);
  }
  ASSERT_EQ(call.wait_for(kWaitLimit), std::future_status::ready);
  const Outcome outcome = call.get();
  // gRPC's own words for a lost connection, passed on unchanged.
  EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::UNAVAILABLE)
      << Describe(outcome.status);
  if (IsStream(method)) {
    EXPECT_THAT(outcome.response_ids, ElementsAre("r-0", "r-1"));
  }
  ExpectReconnected();
  ExpectServing();
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionCutTest,
                         ::testing::Values(CutCase{"ExecutePlan", true},
                                           CutCase{"ExecutePlan", false},
                                           CutCase{"ReattachExecute", true},
                                           CutCase{"Config", true},
                                           CutCase{"Config", false},
                                           CutCase{"AddArtifacts", true}),
                         ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// A call refused unprocessed by a connection that is closing.

// The moment a lost connection can meet a call, pinned: the call goes out on
// a connection that, as the call's HEADERS arrive, sends a GOAWAY below the
// call's stream and closes (it was already going away). Upstream has
// processed nothing, so gRPC may send the call again by itself; the caller
// must get upstream's answer, not UNAVAILABLE. (A stream reset with
// REFUSED_STREAM would be as safe to send again, but gRPC 1.51 does not.)
class RefusedCallTest : public UpstreamFaultTest,
                        public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusedCallTest, CallIsSentAgainAndSucceeds) {
  const std::string method = GetParam();
  const std::string path = kServicePrefix + method;
  upstream_->AnswerOnce(path, RawReply::GoAwayBefore());
  std::string reply;
  if (IsStream(method)) {
    reply = StreamReply(7);
  } else if (method == "Config") {
    sc::ConfigResponse config;
    config.set_server_side_session_id("answered-after-refusal");
    reply = config.SerializeAsString();
  } else {
    sc::AddArtifactsResponse upload;
    upload.set_server_side_session_id("answered-after-refusal");
    reply = upload.SerializeAsString();
  }
  upstream_->Answer(path, RawReply::Grpc({reply}));

  const Outcome outcome = Call(*stub_, method, CallDeadline());
  EXPECT_TRUE(outcome.status.ok()) << Describe(outcome.status);
  if (IsStream(method)) {
    EXPECT_THAT(outcome.response_ids, ElementsAre("r-7"));
  } else {
    EXPECT_EQ(outcome.server_side_session_id, "answered-after-refusal");
  }
  // Refused once, answered on the next connection.
  const std::vector<RawStream> streams = upstream_->streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1].path, path);
  EXPECT_TRUE(streams[1].ended);
  ExpectServing();
}

INSTANTIATE_TEST_SUITE_P(Methods, RefusedCallTest,
                         ::testing::Values("Config", "ExecutePlan",
                                           "AddArtifacts"),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------
// Answers that are no gRPC reply, or only a status.

struct AnswerCase {
  const char* name;
  RawReply reply;
  grpc::StatusCode code;
  // The message, exactly; for HTTP errors it is gRPC's and only has to name
  // the HTTP status.
  std::string message;
  bool exact_message;
};

std::ostream& operator<<(std::ostream& out, const AnswerCase& row) {
  return out << row.name;
}

const std::vector<AnswerCase> kAnswerCases = {
    {"Http503", RawReply::Http(503, "text/plain", ""),
     grpc::StatusCode::UNAVAILABLE, "503", false},
    {"Http502WithPage",
     RawReply::Http(502, "text/html", "<html>Bad Gateway</html>"),
     grpc::StatusCode::UNAVAILABLE, "502", false},
    {"Http401", RawReply::Http(401, "text/plain", "no"),
     grpc::StatusCode::UNAUTHENTICATED, "401", false},
    {"Http403", RawReply::Http(403, "text/plain", ""),
     grpc::StatusCode::PERMISSION_DENIED, "403", false},
    {"Http404", RawReply::Http(404, "text/html", "<html>gone</html>"),
     grpc::StatusCode::UNIMPLEMENTED, "404", false},
    {"Http429", RawReply::Http(429, "text/plain", ""),
     grpc::StatusCode::UNAVAILABLE, "429", false},
    {"Http500", RawReply::Http(500, "text/plain", ""),
     grpc::StatusCode::UNKNOWN, "500", false},
    {"TrailersOnlyPermissionDenied",
     RawReply::TrailersOnly(7, "workspace token expired"),
     grpc::StatusCode::PERMISSION_DENIED, "workspace token expired", true},
    {"TrailersOnlyUnavailable",
     RawReply::TrailersOnly(14, "cluster is starting"),
     grpc::StatusCode::UNAVAILABLE, "cluster is starting", true},
    {"ErrorAfterHead", RawReply::Grpc({}, 3, "bad plan"),
     grpc::StatusCode::INVALID_ARGUMENT, "bad plan", true},
};

class UpstreamAnswerTest : public UpstreamFaultTest,
                           public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(UpstreamAnswerTest, CallerGetsTheStatusAndProxyServesOn) {
  const AnswerCase& row = GetParam();
  for (const std::string method :
       {"Config", "ExecutePlan", "ReattachExecute", "AddArtifacts"}) {
    SCOPED_TRACE(method);
    upstream_->Answer(kServicePrefix + method, row.reply);
    const Outcome outcome = Call(*stub_, method, CallDeadline());
    EXPECT_EQ(outcome.status.error_code(), row.code)
        << Describe(outcome.status);
    if (row.exact_message) {
      EXPECT_EQ(outcome.status.error_message(), row.message);
    } else {
      EXPECT_THAT(outcome.status.error_message(), HasSubstr(row.message));
    }
    EXPECT_THAT(outcome.response_ids, IsEmpty());
  }
  // The empty stream still has its response head: a head without a status,
  // then the trailers with status 0, not one trailers-only block.
  upstream_->Answer(kServicePrefix + "ExecutePlan",
                    RawReply::TrailersOnly(0, ""));
  auto client = Http2Client::Open(proxy_->port());
  ASSERT_NE(client, nullptr);
  sc::ExecutePlanRequest request;
  request.set_session_id("caller-session");
  ASSERT_TRUE(client->StartCall(1, kServicePrefix + "ExecutePlan"));
  ASSERT_TRUE(
      client->SendData(1, http2::GrpcFrame(request.SerializeAsString()), true));
  const Http2Client::StreamOutcome raw = client->ReadStream(1);
  ASSERT_TRUE(raw.ended);
  EXPECT_EQ(http2::FieldValue(raw.head, ":status"), "200");
  EXPECT_EQ(http2::FieldValue(raw.head, "grpc-status"), std::nullopt);
  EXPECT_EQ(http2::FieldValue(raw.trailers, "grpc-status"), "0");
  EXPECT_THAT(raw.data, IsEmpty());
  ExpectServing();
}

INSTANTIATE_TEST_SUITE_P(Cases, UpstreamAnswerTest,
                         ::testing::ValuesIn(kAnswerCases),
                         ::testing::PrintToStringParamName());

// A trailers-only OK carries no message: a stream is simply empty, but a
// unary call lacks its reply.
TEST_F(UpstreamFaultTest, TrailersOnlyOkIsAnEmptyStreamOrAMissingReply) {
  for (const std::string method : {"Config", "ExecutePlan", "AddArtifacts"}) {
    SCOPED_TRACE(method);
    upstream_->Answer(kServicePrefix + method, RawReply::TrailersOnly(0, ""));
    const Outcome outcome = Call(*stub_, method, CallDeadline());
    if (IsStream(method)) {
      EXPECT_TRUE(outcome.status.ok()) << Describe(outcome.status);
    } else {
      EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(outcome.status.error_message(), "Missing response message.");
    }
    EXPECT_THAT(outcome.response_ids, IsEmpty());
  }
  ExpectServing();
}

// ---------------------------------------------------------------------------
// A hanging upstream.

// The client enforces its own deadline and reports DEADLINE_EXCEEDED; the
// proxy's timer, set to the same deadline, answers CANCELLED "Timeout
// expired" before a response head exists. The two race, so either may reach
// the caller; past the head only the caller's own deadline applies. What
// matters is that upstream's call is cancelled each time and the other calls
// go on.
TEST_F(UpstreamFaultTest, HangingCallsEndAtTheCallersDeadline) {
  constexpr auto kHangFor = std::chrono::seconds(2);
  upstream_->Answer(kServicePrefix + "Config", RawReply::Nothing());
  upstream_->Answer(kServicePrefix + "ExecutePlan", RawReply::Nothing());
  // Past its response head: only the caller's deadline can end it.
  upstream_->Answer(kServicePrefix + "ReattachExecute",
                    RawReply::Open({StreamReply(0)}));

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = std::chrono::system_clock::now() + kHangFor;
  std::vector<std::future<Outcome>> hanging;
  for (const std::string method :
       {"Config", "ExecutePlan", "ReattachExecute"}) {
    hanging.push_back(std::async(std::launch::async, [this, method, deadline] {
      return Call(*stub_, method, deadline);
    }));
    ASSERT_TRUE(WaitForRequest(hanging.size())) << method;
  }

  // Meanwhile other calls, on the same connections, are answered.
  std::vector<Outcome> others;
  for (const std::string method :
       {"AnalyzePlan", "Interrupt", "AddArtifacts"}) {
    others.push_back(Call(*stub_, method, CallDeadline()));
    EXPECT_TRUE(others.back().status.ok())
        << method << ": " << Describe(others.back().status);
  }

  std::vector<Outcome> ended;
  for (auto& call : hanging) {
    ASSERT_EQ(call.wait_for(kHangFor + kWaitLimit), std::future_status::ready);
    ended.push_back(call.get());
  }
  for (size_t i = 0; i < ended.size(); ++i) {
    SCOPED_TRACE(i);
    const bool before_head = i < 2;
    const bool proxy_timer =
        ended[i].status.error_code() == grpc::StatusCode::CANCELLED &&
        ended[i].status.error_message() == "Timeout expired";
    EXPECT_TRUE(ended[i].status.error_code() ==
                    grpc::StatusCode::DEADLINE_EXCEEDED ||
                (before_head && proxy_timer))
        << Describe(ended[i].status);
    EXPECT_GE(ended[i].ended - start, kHangFor - std::chrono::milliseconds(50));
    for (const Outcome& other : others) {
      EXPECT_LT(other.ended, ended[i].ended) << "held up by a hanging call";
    }
  }
  EXPECT_THAT(ended[2].response_ids, ElementsAre("r-0"));

  // Each hanging upstream call was given up, none was left open.
  EXPECT_TRUE(upstream_->WaitFor([](const std::vector<RawStream>& streams) {
    return streams.size() >= 3 && streams[0].reset_by_client &&
           streams[1].reset_by_client && streams[2].reset_by_client;
  })) << "a hanging upstream call was not cancelled";
  ExpectServing();
}

// ---------------------------------------------------------------------------
// Upstream goes away and comes back on the same port.

// A proxy whose upstream has gone away and come back on the same port.
// The port must be free again for the second upstream: only a private
// network guarantees that.
struct Restarted {
  std::unique_ptr<InProcessProxy> proxy;
  std::unique_ptr<Stub> stub;
  std::unique_ptr<FakeUpstream> second;
};

void Restart(Restarted& restarted) {
  const int port = FreeLoopbackPort();
  std::string error;
  auto first = FakeUpstream::Start(Certificates().server_cert,
                                   Certificates().server_key, port, &error);
  ASSERT_NE(first, nullptr) << error;
  restarted.proxy = InProcessProxy::Start(port);
  ASSERT_NE(restarted.proxy, nullptr);
  restarted.stub = restarted.proxy->NewStub();
  ASSERT_TRUE(Call(*restarted.stub, "Config", CallDeadline()).status.ok());
  ASSERT_TRUE(Call(*restarted.stub, "ExecutePlan", CallDeadline()).status.ok());

  first.reset();
  // While nothing listens, calls fail at once rather than at their deadline.
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = Call(*restarted.stub, "Config", CallDeadline());
    EXPECT_THAT(outcome.status.error_code(),
                ::testing::AnyOf(grpc::StatusCode::UNAVAILABLE,
                                 grpc::StatusCode::UNKNOWN))
        << Describe(outcome.status);
    EXPECT_LT(outcome.ended - start, std::chrono::seconds(10));
  }

  restarted.second = FakeUpstream::Start(
      Certificates().server_cert, Certificates().server_key, port, &error);
  ASSERT_NE(restarted.second, nullptr) << error;
}

// The new upstream got every call with our credentials and session.
void ExpectReachedSecond(const Restarted& restarted, size_t calls) {
  const std::vector<RecordedCall> received = restarted.second->calls();
  ASSERT_EQ(received.size(), calls);
  for (const RecordedCall& call : received) {
    const auto auth = call.metadata.equal_range("authorization");
    ASSERT_NE(auth.first, auth.second);
    EXPECT_EQ(auth.first->second, std::string("Bearer ") + kSecretToken);
    sc::ConfigRequest request;  // session_id is field 1 of every request
    ASSERT_TRUE(request.ParseFromString(call.requests.at(0)));
    EXPECT_EQ(request.session_id(), restarted.proxy->session_id());
  }
}

TEST(UpstreamRestartTest, ProxyReconnectsOnItsOwn) {
  if (RerunInPrivateNetwork()) return;
  Restarted restarted;
  ASSERT_NO_FATAL_FAILURE(Restart(restarted));

  // Calls go on failing for a moment, each at once; no call is retried
  // and no time is waited here beyond the calls themselves.
  const auto start = std::chrono::steady_clock::now();
  const auto give_up = start + kWaitLimit;
  int calls = 0;
  bool reconnected = false;
  std::map<std::string, int> failures;
  while (!reconnected && std::chrono::steady_clock::now() < give_up) {
    ++calls;
    const Outcome outcome = Call(*restarted.stub, "Config", CallDeadline());
    reconnected = outcome.status.ok();
    if (!reconnected) ++failures[Describe(outcome.status)];
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(reconnected) << "not reconnected after " << calls << " calls";
  std::cout << "reconnected on call " << calls << " after the restart, "
            << took.count()
            << " ms; failures before: " << ::testing::PrintToString(failures)
            << std::endl;
  for (const auto& [failure, count] : failures) {
    EXPECT_EQ(failure, "2 \"Service was not ready: transport error\"");
  }
  ExpectReachedSecond(restarted, 1);
  // Streams reconnect too.
  EXPECT_TRUE(Call(*restarted.stub, "ExecutePlan", CallDeadline()).status.ok());
  CapturedLog::Get().ExpectNoToken();
}

// While the upstream channel is in TRANSIENT_FAILURE a call waits for the
// connection attempt it starts, so the calls right after upstream is back
// go through instead of failing until a background attempt completes.
TEST(UpstreamRestartTest, FirstCallsAfterRestartReconnect) {
  if (RerunInPrivateNetwork()) return;
  Restarted restarted;
  ASSERT_NO_FATAL_FAILURE(Restart(restarted));
  // The first call may still meet the old connection's failure; the next
  // one must have waited for the new connection.
  std::vector<std::string> failures;
  for (int i = 0; i < 2; ++i) {
    const Outcome outcome = Call(*restarted.stub, "Config", CallDeadline());
    if (outcome.status.ok()) break;
    failures.push_back(Describe(outcome.status));
  }
  EXPECT_LT(failures.size(), 2u) << ::testing::PrintToString(failures);
  ExpectReachedSecond(restarted, 1);
}

}  // namespace
}  // namespace tarnwick::test_support
