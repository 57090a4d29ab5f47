// What callers and upstream can do to the proxy that must never crash it or
// hold it up: headers gRPC refuses to send, credentials that are not valid
// header values, a hanging upstream call, deadlines, unknown paths and
// requests that do not decode.

#include <gmock/gmock.h>
#include <grpc/support/time.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/call_metadata.h"
#include "support/captured_log.h"
#include "support/constants.h"
#include "support/fake_upstream.h"
#include "support/forwarding_fixture.h"
#include "support/http2_client.h"
#include "support/in_process_proxy.h"
#include "support/raw_call.h"
#include "support/scripted_upstream.h"
#include "support/waiting.h"

namespace tarnwick::test_support {
namespace {

namespace sc = spark::connect;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Key;
using ::testing::Not;
using ::testing::Pair;

// The ten methods with their request message's name.
struct Method {
  const char* name;
  const char* request;
};
constexpr Method kMethods[] = {
    {"ExecutePlan", "ExecutePlanRequest"},
    {"AnalyzePlan", "AnalyzePlanRequest"},
    {"Config", "ConfigRequest"},
    {"AddArtifacts", "AddArtifactsRequest"},
    {"ArtifactStatus", "ArtifactStatusesRequest"},
    {"Interrupt", "InterruptRequest"},
    {"ReattachExecute", "ReattachExecuteRequest"},
    {"ReleaseExecute", "ReleaseExecuteRequest"},
    {"ReleaseSession", "ReleaseSessionRequest"},
    {"FetchErrorDetails", "FetchErrorDetailsRequest"},
};

// session_id (field 1) as a varint: no request message accepts it.
const std::string kUndecodable("\x08\x01", 2);
// session_id "s": every request message accepts it.
const std::string kDecodable("\x0a\x01s", 3);

std::string ConfigReplyBytes() {
  sc::ConfigResponse reply;
  reply.set_session_id("upstream-session");
  return reply.SerializeAsString();
}

class RobustnessTest : public ForwardingTest {
 protected:
  // A plain Config call through the typed stub; OK when the proxy works.
  grpc::Status ConfigCall(const std::string& session_id = "caller-session") {
    auto stub = proxy_->NewStub();
    grpc::ClientContext context;
    context.set_deadline(CallDeadline());
    sc::ConfigRequest request;
    request.set_session_id(session_id);
    sc::ConfigResponse reply;
    return stub->Config(&context, request, &reply);
  }
};

TEST_F(RobustnessTest, CallerHeadersGrpcRefusesAreSkipped) {
  struct Case {
    const char* name;
    std::string key;
    std::string value;
  };
  const Case kCases[] = {
      {"TAB in a value", "x-tab", "a\tb"},
      {"DEL in a value", "x-del",
       "a\x7f"
       "b"},
      {"byte 0xE9 in a value", "x-latin", "caf\xe9"},
      {"control byte in a value", "x-ctl",
       "a\x01"
       "b"},
      {"upper-case key", "X-Upper", "v"},
      {"key with a space", "x bad", "v"},
  };
  StartWithFake();
  sc::ConfigRequest request;
  request.set_session_id("raw-caller");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t calls_before = fake_->calls().size();
    // A fresh connection each time: the server may refuse it as a whole.
    auto client = Http2Client::Open(proxy_->port());
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->StartCall(1, kServicePrefix + "Config",
                                  {{"x-good", "fine"}, {c.key, c.value}}));
    ASSERT_TRUE(client->SendData(
        1, http2::GrpcFrame(request.SerializeAsString()), /*end=*/true));
    const Http2Client::StreamOutcome outcome = client->ReadStream(1);
    const bool refused = outcome.reset || outcome.goaway;
    ASSERT_TRUE(outcome.ended || refused)
        << (outcome.timed_out ? "timeout" : "connection closed");
    const auto calls = fake_->calls();
    if (refused) {
      // The local server refused the request itself: nothing went on.
      EXPECT_EQ(calls.size(), calls_before);
      continue;
    }
    // Forwarded without the entry; the reply came back.
    ASSERT_EQ(calls.size(), calls_before + 1);
    const Metadata& seen = calls.back().metadata;
    EXPECT_THAT(ValuesOf(seen, "x-good"), ElementsAre("fine"));
    EXPECT_THAT(seen, Not(Contains(Key(c.key))));
    std::string lower = c.key;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
    EXPECT_THAT(seen, Not(Contains(Key(lower))));
    const auto message = http2::FirstMessage(outcome.data);
    ASSERT_TRUE(message.has_value()) << "no reply message";
    sc::ConfigResponse reply;
    ASSERT_TRUE(reply.ParseFromString(*message));
    EXPECT_EQ(reply.session_id(), "raw-caller");
  }
  // Still serving.
  EXPECT_TRUE(ConfigCall().ok());
}

TEST_F(RobustnessTest, TokenThatIsNoHeaderValueIsLeftOut) {
  struct Case {
    const char* name;
    std::string token;
  };
  const Case kCases[] = {
      {"CR LF", std::string(kSecretToken) + "\r\nx-injected: 1"},
      {"DEL", std::string(kSecretToken) + "\x7f"},
      {"TAB", std::string(kSecretToken) + "\tx"},
      {"non-ASCII", std::string(kSecretToken) + "-\xc3\xa9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    InProcessProxy::Options options;
    options.token = c.token;
    fake_.reset();
    proxy_.reset();
    StartWithFake(options);
    for (const bool caller_sends_own : {false, true}) {
      SCOPED_TRACE(caller_sends_own ? "caller sends its own"
                                    : "caller sends none");
      auto stub = proxy_->NewStub();
      grpc::ClientContext context;
      context.set_deadline(CallDeadline());
      if (caller_sends_own) {
        context.AddMetadata("authorization", "Bearer caller-own");
      }
      sc::ConfigRequest request;
      request.set_session_id("caller-session");
      sc::ConfigResponse reply;
      const grpc::Status status = stub->Config(&context, request, &reply);
      ASSERT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(reply.session_id(), "caller-session");
      const RecordedCall call = fake_->calls().back();
      // Whatever the caller sent under the name stays in its place.
      if (caller_sends_own) {
        EXPECT_THAT(ValuesOf(call.metadata, "authorization"),
                    ElementsAre("Bearer caller-own"));
      } else {
        EXPECT_THAT(ValuesOf(call.metadata, "authorization"), IsEmpty());
      }
      EXPECT_THAT(call.metadata, Not(Contains(Key("x-injected"))));
      EXPECT_THAT(ValuesOf(call.metadata, "x-databricks-session-id"),
                  ElementsAre(proxy_->session_id()));
    }
  }
}

TEST_F(RobustnessTest, HangingUpstreamCallDelaysNoOtherCall) {
  StartWithScripted();
  UpstreamScript hang;
  hang.hang = true;
  auto hanging = scripted_->Expect(hang);
  UpstreamScript answer;
  answer.replies = {ConfigReplyBytes()};
  auto answered = scripted_->Expect(answer);

  auto stub = proxy_->NewStub();
  grpc::ClientContext first_context;
  first_context.set_deadline(CallDeadline());
  sc::ConfigRequest request;
  request.set_session_id("first");
  sc::ConfigResponse first_reply;
  grpc::Status first_status;
  Event first_done;
  stub->async()->Config(&first_context, &request, &first_reply,
                        [&](grpc::Status status) {
                          first_status = std::move(status);
                          first_done.Notify();
                        });
  ASSERT_TRUE(hanging->requests_done.WaitFor(kWaitLimit));

  // The first call is still open upstream while the second completes.
  EXPECT_TRUE(ConfigCall("second").ok());
  EXPECT_TRUE(answered->done.WaitFor(kWaitLimit));
  EXPECT_FALSE(first_done.HasHappened());

  first_context.TryCancel();
  ASSERT_TRUE(first_done.WaitFor(kWaitLimit));
  EXPECT_EQ(first_status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(hanging->cancelled.WaitFor(kWaitLimit));
}

// The client here does not enforce its deadline itself (a Watchdog bounds
// the call instead), so what the caller gets is the proxy's own answer.
TEST_F(RobustnessTest, DeadlineBeforeResponseHeadCancelsTheCall) {
  StartWithScripted();
  auto stub = proxy_->NewStub(/*deadline_checks=*/false);
  const auto deadline = [] {
    // Long enough for the call to reach upstream even in sanitizer builds.
    return std::chrono::system_clock::now() + std::chrono::seconds(1);
  };
  UpstreamScript hang;
  hang.hang = true;

  for (const std::string method : {"Config", "ExecutePlan"}) {
    SCOPED_TRACE(method);
    auto probe = scripted_->Expect(hang);
    grpc::ClientContext context;
    context.set_deadline(deadline());
    grpc::Status status;
    {
      Watchdog watchdog(context);
      if (method == "Config") {
        sc::ConfigRequest request;
        sc::ConfigResponse reply;
        status = stub->Config(&context, request, &reply);
      } else {
        sc::ExecutePlanRequest request;
        auto reader = stub->ExecutePlan(&context, request);
        sc::ExecutePlanResponse reply;
        EXPECT_FALSE(reader->Read(&reply));
        status = reader->Finish();
      }
    }
    EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(status.error_message(), "Timeout expired");
    // The upstream call was given the deadline, and abandoned.
    EXPECT_TRUE(probe->deadline().has_value());
    EXPECT_TRUE(probe->cancelled.WaitFor(kWaitLimit));
  }

  // An upload is timed from its start: one never half-closed is cut too,
  // before anything goes upstream.
  const int calls_before = scripted_->calls();
  grpc::ClientContext context;
  context.set_deadline(deadline());
  grpc::Status status;
  {
    Watchdog watchdog(context);
    sc::AddArtifactsResponse reply;
    auto writer = stub->AddArtifacts(&context, &reply);
    sc::AddArtifactsRequest message;
    message.mutable_artifact_chunk()->set_data("chunk");
    writer->Write(message);
    status = writer->Finish();
  }
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(status.error_message(), "Timeout expired");
  EXPECT_EQ(scripted_->calls(), calls_before);
}

// One call of `method` ("Config" or "ExecutePlan") on a stub without
// client-side deadline checks, bounded by a Watchdog instead; the status the
// proxy gave.
grpc::Status CallWithDeadline(Stub& stub, const std::string& method,
                              std::chrono::system_clock::time_point deadline) {
  grpc::ClientContext context;
  context.set_deadline(deadline);
  Watchdog watchdog(context);
  if (method == "Config") {
    sc::ConfigRequest request;
    sc::ConfigResponse reply;
    return stub.Config(&context, request, &reply);
  }
  sc::ExecutePlanRequest request;
  auto reader = stub.ExecutePlan(&context, request);
  sc::ExecutePlanResponse reply;
  while (reader->Read(&reply)) {
  }
  return reader->Finish();
}

// gRPC turns a received grpc-timeout into a deadline with a clock it caches
// for a whole batch of work: under a sanitizer with many calls arriving at
// once, upstream's was seen more than 250 ms behind the caller's. Upstream
// therefore waits past the caller's deadline as well as its own.

// Upstream, given the caller's deadline, answers its own DEADLINE_EXCEEDED
// just after it. By the clock the deadline had passed when that status
// arrived, so the caller gets the proxy's own answer every time, whichever
// of the two events the proxy happens to see first. Many calls at once make
// upstream's status come first now and then where only the order decides.
TEST_F(RobustnessTest, StatusAfterTheDeadlineIsTheProxysTimeout) {
  constexpr int kRounds = 2;
  constexpr int kCalls = 200;
  for (const std::string method : {"Config", "ExecutePlan"}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(method + ", round " + std::to_string(round));
      // A fresh pair per round: a call the proxy cut at the last round's
      // deadline may still reach upstream late, and would take one of this
      // round's scripts.
      scripted_.reset();
      proxy_.reset();
      StartWithScripted();
      if (HasFatalFailure()) return;
      auto stub = proxy_->NewStub(/*deadline_checks=*/false);
      // Long enough for the calls to reach upstream even in sanitizer
      // builds; one that does not is cut by the proxy all the same.
      const auto deadline =
          std::chrono::system_clock::now() + std::chrono::seconds(2);
      UpstreamScript script;
      script.pause_after = 0;
      // Past upstream's deadline and the caller's: the proxy's own lies
      // within the 10 ms to which the caller's gRPC rounds the timeout up,
      // plus the lag of the cached clock (hundreds of ms under a sanitizer).
      script.pause_margin = std::chrono::milliseconds(20);
      script.pause_not_before = deadline + std::chrono::milliseconds(500);
      script.status =
          grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "upstream's own");
      std::vector<std::shared_ptr<CallProbe>> probes;
      for (int i = 0; i < kCalls; ++i) {
        probes.push_back(scripted_->Expect(script));
      }
      std::vector<std::future<grpc::Status>> calls;
      for (int i = 0; i < kCalls; ++i) {
        calls.push_back(
            std::async(std::launch::async, [&stub, method, deadline] {
              return CallWithDeadline(*stub, method, deadline);
            }));
      }
      std::map<std::string, int> outcomes;
      for (auto& call : calls) {
        const grpc::Status status = call.get();
        ++outcomes[std::to_string(status.error_code()) + " \"" +
                   status.error_message() + "\""];
      }
      EXPECT_THAT(outcomes, ElementsAre(Pair("1 \"Timeout expired\"", kCalls)));
      // Scripts go to calls in their order of arrival.
      const int arrived = scripted_->calls();
      for (int i = 0; i < arrived && i < kCalls; ++i) {
        EXPECT_TRUE(probes[i]->done.WaitFor(kWaitLimit));
        ASSERT_TRUE(probes[i]->deadline().has_value())
            << "upstream was given no deadline";
      }
    }
  }
}

// A status upstream sends while the deadline is still far away passes
// through unchanged, DEADLINE_EXCEEDED of upstream's own included.
TEST_F(RobustnessTest, StatusBeforeTheDeadlinePassesThrough) {
  StartWithScripted();
  auto stub = proxy_->NewStub(/*deadline_checks=*/false);
  const grpc::Status kStatuses[] = {
      grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "upstream's own"),
      grpc::Status(grpc::StatusCode::UNAVAILABLE, "cluster is restarting"),
  };
  for (const std::string method : {"Config", "ExecutePlan"}) {
    for (const grpc::Status& sent : kStatuses) {
      SCOPED_TRACE(method + ": " + sent.error_message());
      UpstreamScript script;
      script.status = sent;
      auto probe = scripted_->Expect(script);
      const grpc::Status status =
          CallWithDeadline(*stub, method, CallDeadline());
      EXPECT_EQ(status.error_code(), sent.error_code());
      EXPECT_EQ(status.error_message(), sent.error_message());
      EXPECT_TRUE(probe->done.WaitFor(kWaitLimit));
    }
  }
}

// The proxy's clock an hour ahead of gRPC's: by it every call's deadline
// has passed from its first step on, while its alarm is still far off.
gpr_timespec AnHourAhead(gpr_clock_type clock) {
  return gpr_time_add(gpr_now(clock),
                      gpr_time_from_seconds(3600, GPR_TIMESPAN));
}

// A refused request ends the call as every other end before the head does:
// once its deadline has passed by the clock, with the proxy's timeout, not
// with whichever of the two the queue happened to deliver first. Each
// refusal is made with the deadline ahead (its own status), then on a proxy
// whose clock runs an hour ahead (the timeout), so that no timer decides.
TEST_F(RobustnessTest, RefusalAfterTheDeadlineIsTheProxysTimeout) {
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::string> messages;
    grpc::StatusCode refusal;
  };
  constexpr size_t kUploadBudget = 1 << 20;
  sc::ConfigRequest too_big;
  too_big.set_session_id(std::string(4 * 1024 * 1024, 's'));
  sc::AddArtifactsRequest chunk;
  chunk.mutable_artifact_chunk()->set_data(std::string(kUploadBudget / 2, 'c'));
  const Case kCases[] = {
      {"undecodable request", "Config", {kUndecodable}, grpc::INTERNAL},
      {"undecodable second request",
       "Config",
       {kDecodable, kUndecodable},
       grpc::INTERNAL},
      {"missing request", "Config", {}, grpc::INTERNAL},
      {"request over 4 MiB",
       "Config",
       {too_big.SerializeAsString()},
       grpc::OUT_OF_RANGE},
      {"undecodable stream request",
       "ExecutePlan",
       {kUndecodable},
       grpc::INTERNAL},
      {"undecodable upload message",
       "AddArtifacts",
       {kDecodable, kUndecodable},
       grpc::INTERNAL},
      {"upload message over 4 MiB",
       "AddArtifacts",
       {too_big.SerializeAsString()},
       grpc::OUT_OF_RANGE},
      {"upload over its bound",
       "AddArtifacts",
       {chunk.SerializeAsString(), chunk.SerializeAsString()},
       grpc::RESOURCE_EXHAUSTED},
  };
  for (const bool passed : {false, true}) {
    SCOPED_TRACE(passed ? "deadline passed by the clock" : "deadline ahead");
    InProcessProxy::Options options;
    options.calls.upload_budget_bytes = kUploadBudget;
    if (passed) options.calls.now = &AnHourAhead;
    fake_.reset();
    proxy_.reset();
    StartWithFake(options);
    if (HasFatalFailure()) return;
    auto channel = proxy_->NewChannel();
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      const RawOutcome outcome =
          RunRawCall(*channel, kServicePrefix + c.method, c.messages);
      ASSERT_TRUE(outcome.finished);
      if (passed) {
        EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::CANCELLED)
            << outcome.status.error_message();
        EXPECT_EQ(outcome.status.error_message(), "Timeout expired");
      } else {
        EXPECT_EQ(outcome.status.error_code(), c.refusal)
            << outcome.status.error_message();
      }
    }
    EXPECT_THAT(fake_->calls(), IsEmpty());
  }
}

TEST_F(RobustnessTest, DeadlineDoesNotCutStreamAfterItsHead) {
  StartWithScripted();
  auto stub = proxy_->NewStub(/*deadline_checks=*/false);
  for (const std::string method : {"ExecutePlan", "ReattachExecute"}) {
    SCOPED_TRACE(method);
    UpstreamScript script;
    for (const char* id : {"before", "after"}) {
      sc::ExecutePlanResponse reply;
      reply.set_response_id(id);
      script.replies.push_back(reply.SerializeAsString());
    }
    // The second reply comes only once the caller's deadline has passed.
    script.pause_after = 1;
    auto probe = scripted_->Expect(script);

    grpc::ClientContext context;
    // Long enough for the head to arrive even in sanitizer builds.
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::seconds(1));
    std::vector<std::string> ids;
    grpc::Status status;
    {
      Watchdog watchdog(context);
      std::unique_ptr<grpc::ClientReader<sc::ExecutePlanResponse>> reader;
      if (method == "ExecutePlan") {
        reader = stub->ExecutePlan(&context, sc::ExecutePlanRequest());
      } else {
        reader = stub->ReattachExecute(&context, sc::ReattachExecuteRequest());
      }
      sc::ExecutePlanResponse reply;
      while (reader->Read(&reply)) ids.push_back(reply.response_id());
      status = reader->Finish();
    }
    EXPECT_TRUE(status.ok())
        << status.error_code() << " " << status.error_message();
    EXPECT_THAT(ids, ElementsAre("before", "after"));
    EXPECT_FALSE(probe->cancelled.HasHappened());
  }
}

TEST_F(RobustnessTest, UnknownPathsAreUnimplementedWithoutMessage) {
  StartWithFake();
  const std::string prefix = kServicePrefix;
  const std::string kPaths[] = {
      prefix + "config",       prefix + "Config/",      prefix,
      prefix + "NoSuchMethod", "/other.Service/Config", "/",
  };
  auto channel = proxy_->NewChannel();
  for (const std::string& path : kPaths) {
    SCOPED_TRACE(path);
    const size_t mark = CapturedLog::Get().Mark();
    const RawOutcome outcome = RunRawCall(*channel, path, {kDecodable});
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(outcome.status.error_message(), "");
    EXPECT_THAT(outcome.replies, IsEmpty());
    EXPECT_THAT(CapturedLog::Get().MessagesSince(mark), IsEmpty());
  }
  EXPECT_THAT(fake_->calls(), IsEmpty());

  // A query is not part of the path.
  const RawOutcome outcome =
      RunRawCall(*channel, prefix + "Config?x=1", {kDecodable});
  EXPECT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_EQ(outcome.replies.size(), 1u);
}

TEST_F(RobustnessTest, UndecodableRequestIsRefusedBeforeAnythingElse) {
  StartWithFake();
  auto channel = proxy_->NewChannel();
  for (const Method& method : kMethods) {
    // A bad second message fails the call too, though it would be dropped.
    for (const bool second : {false, true}) {
      SCOPED_TRACE(std::string(method.name) +
                   (second ? ", second" : ", first"));
      std::vector<std::string> messages = {kUndecodable};
      if (second) messages.insert(messages.begin(), kDecodable);
      const size_t mark = CapturedLog::Get().Mark();
      const RawOutcome outcome =
          RunRawCall(*channel, kServicePrefix + method.name, messages);
      ASSERT_TRUE(outcome.finished);
      EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(outcome.status.error_message(),
                std::string("failed to decode Protobuf message: ") +
                    method.request +
                    ".session_id: invalid wire type: Varint (expected "
                    "LengthDelimited)");
      // Only an upload logs, and at its start.
      if (std::string_view(method.name) == "AddArtifacts") {
        EXPECT_THAT(CapturedLog::Get().MessagesSince(mark),
                    ElementsAre("AddArtifacts: streaming"));
      } else {
        EXPECT_THAT(CapturedLog::Get().MessagesSince(mark), IsEmpty());
      }
    }
  }
  EXPECT_THAT(fake_->calls(), IsEmpty());
}

// A request message over 4 MiB ends the call with OUT_OF_RANGE, and nothing
// goes upstream, also when a good message came first. Each case runs a few
// times: a refusal taken for the end of the caller's stream would let the
// good message through now and then.
void ExpectOversizedRequestRefused(grpc::Channel& channel, FakeUpstream& fake,
                                   bool after_a_good_message) {
  sc::ConfigRequest too_big;
  too_big.set_session_id(std::string(4 * 1024 * 1024, 's'));
  std::vector<std::string> messages = {too_big.SerializeAsString()};
  if (after_a_good_message) messages.insert(messages.begin(), kDecodable);
  for (const std::string method : {"Config", "ExecutePlan"}) {
    SCOPED_TRACE(method);
    for (int attempt = 0; attempt < 5; ++attempt) {
      const size_t mark = CapturedLog::Get().Mark();
      const RawOutcome outcome =
          RunRawCall(channel, kServicePrefix + method, messages);
      ASSERT_TRUE(outcome.finished);
      EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
      EXPECT_EQ(outcome.status.error_message(),
                "Error, decoded message length too large: found " +
                    std::to_string(messages.back().size()) +
                    " bytes, the limit is: 4194304 bytes");
      EXPECT_THAT(CapturedLog::Get().MessagesSince(mark), IsEmpty());
    }
  }
  EXPECT_EQ(fake.calls().size(), 0u) << "upstream calls made";
}

TEST_F(RobustnessTest, OversizedRequestMessageNeverGoesUpstream) {
  StartWithFake();
  ExpectOversizedRequestRefused(*proxy_->NewChannel(), *fake_,
                                /*after_a_good_message=*/false);
}

TEST_F(RobustnessTest, OversizedSecondRequestMessageNeverGoesUpstream) {
  StartWithFake();
  ExpectOversizedRequestRefused(*proxy_->NewChannel(), *fake_,
                                /*after_a_good_message=*/true);
}

TEST_F(RobustnessTest, OneRequestMethodsWithoutRequestAreInternal) {
  StartWithFake();
  auto channel = proxy_->NewChannel();
  for (const Method& method : kMethods) {
    if (std::string_view(method.name) == "AddArtifacts") continue;
    SCOPED_TRACE(method.name);
    const size_t mark = CapturedLog::Get().Mark();
    const RawOutcome outcome =
        RunRawCall(*channel, kServicePrefix + method.name, {});
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(outcome.status.error_message(), "Missing request message.");
    EXPECT_THAT(CapturedLog::Get().MessagesSince(mark), IsEmpty());
  }
  EXPECT_THAT(fake_->calls(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::test_support
