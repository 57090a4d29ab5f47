// Runs the tarnwick binary from start-up to a served port, and through each
// way start-up can fail. Cases that connect run inside a private network
// namespace, where the fake upstream listens on 127.0.0.1:443 as the real
// endpoint would and no port can clash with anything else on the machine.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/constants.h"
#include "support/fake_upstream.h"
#include "support/local_channel.h"
#include "support/process.h"
#include "support/proxy_binary.h"

namespace tarnwick::test_support {
namespace {

using std::chrono_literals::operator""s;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::MatchesRegex;
using ::testing::Not;

// Upper limit for each wait on the proxy, whether for an expected piece of output or for the
// process to exit. It is longer than the 20 s that WaitUntilServing and CallGeneric allow on the
// client side.
constexpr auto kRunTimeout = 30s;
// Must equal the port the binary takes when no --port is given. PortInUseTest also binds this
// number itself, so with a different value its listener would no longer clash with the proxy.
constexpr int kDefaultPort = 15002;
// A random (version 4) UUID in lower case: the third group starts with 4 and the fourth with 8, 9,
// a or b. The {n} counts need a full regex engine such as POSIX; GoogleTest's own simple fallback
// has no braces.
constexpr char kSessionIdPattern[] =
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Uses the environment as given. Cases that connect build it first with
// Workspace::ProxyEnvironment, which adds what a Trust value calls for; the help test passes its
// variables straight in.
ProcessOptions ProxyOptions(std::vector<std::string> arguments,
                            Environment environment) {
  ProcessOptions options;
  options.path = TARNWICK_BINARY;
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  return options;
}

// The host goes in exactly as the proxy should show it, after prefix trimming but with no other
// tidying: "localhost/" gives "at localhost/..." and an empty host gives "at ...".
std::string ConnectingLine(const std::string& host) {
  return "Connecting to Databricks at " + host + "...";
}

// MatchesRegex must match the whole line, so any text after the session id fails. The mode is
// inserted unescaped and must therefore hold no regex characters; "serverless" and "cluster" are
// fine.
Matcher<std::string> ConnectedLine(const std::string& mode) {
  return MatchesRegex("Connected to Databricks \\(" + mode +
                      " mode\\), session_id: " + kSessionIdPattern);
}

std::string ListeningLine(int port) {
  return "tarnwick listening on 127.0.0.1:" + std::to_string(port);
}

// The last of the four start-up lines. The tests wait for its tail, ").getOrCreate()" plus a
// newline, as the sign that all four are out, so a change of wording here must be made in those
// waits too.
std::string ConnectWithLine(int port) {
  return "Connect with: spark = SparkSession.builder.remote(\"sc://localhost:" +
         std::to_string(port) + "\").getOrCreate()";
}

// Relies on the id being the last word of the line. A line without a space gives an empty string,
// so two malformed lines compare equal and fail the "ids differ" check instead of passing it.
std::string SessionIdOf(const std::string& connected_line) {
  const size_t at = connected_line.rfind(' ');
  return at == std::string::npos ? "" : connected_line.substr(at + 1);
}

// Asks gRPC to connect and waits until the channel is ready. It makes no call, so a test can use
// it and still require that upstream recorded none.
bool WaitUntilServing(int port) {
  return LocalChannel(port)->WaitForConnected(std::chrono::system_clock::now() +
                                              20s);
}

// Calls `method` with the request `message` (empty unless given) on the
// proxy at `port`.
grpc::Status CallGeneric(int port, const std::string& method,
                         const std::string& message = "") {
  // The generic stub takes the method as a plain string and the request as raw bytes, which lets
  // tests call paths that no service defines and send messages that do not decode.
  grpc::GenericStub stub(LocalChannel(port));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  // The proxy prints its four lines before a failure to bind the port shows up, so a caller that
  // has seen them may still be too early. With this flag the call waits for a connection instead
  // of failing at once as unavailable.
  context.set_wait_for_ready(true);
  grpc::Slice slice(message);
  // One slice holds the whole message. The default empty string makes a message of zero bytes,
  // which protobuf reads as a request with no field set.
  const grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  // The callback runs on a gRPC thread, and the promise carries the status back to this one. It
  // does not matter if the callback runs before get_future(), since the promise keeps the value.
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, method, grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status status) { done.set_value(status); });
  std::future<grpc::Status> status = done.get_future();
  // Ten seconds more than the call's own deadline, so gRPC should have ended the call with a
  // status by now. Reaching this limit means the call is stuck, not merely slow.
  if (status.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << method << " did not end by its deadline";
    context.TryCancel();
  }
  // Waits for the callback even after a cancel. The callback writes to `done`, and the call uses
  // `context`, `request` and `response`, all of which live in this frame and must outlast it.
  return status.get();
}

// ---------------------------------------------------------------------------
// Start-up that reaches a served port.

struct StartCase {
  // Becomes the last part of the test's name, so it must be unique within the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> arguments;
  Environment environment;
  Trust trust;
  std::string shown_host;  // in the "Connecting to" line
  std::string mode;        // in the "Connected to" line
  int port;                // in both announcements
};

// GoogleTest prints a parameter with this operator; without it, a struct like this would show up
// as a dump of its bytes.
std::ostream& operator<<(std::ostream& out, const StartCase& row) {
  return out << row.name;
}

// Defined above both tables because they copy it while they are initialised, and objects in one
// file are initialised in the order they are written.
const Environment kTokenEnv{{"DATABRICKS_TOKEN", kSecretToken}};

// Every row must start and serve. In OptionBeatsEnvironment the losing host ends in .invalid, a
// name that never resolves, so a proxy that used it would fail to connect as well as print the
// wrong host. A cluster id alone leaves the mode serverless; only --serverless=false changes it.
const std::vector<StartCase> kStartCases = {
    {"HostAndTokenOptions",
     {"--host", "localhost", "--token", kSecretToken},
     {},
     Trust::kTestCa,
     "localhost",
     "serverless",
     kDefaultPort},
    {"HostAndTokenFromEnvironment",
     {},
     {{"DATABRICKS_HOST", "localhost"}, {"DATABRICKS_TOKEN", kSecretToken}},
     Trust::kTestCa,
     "localhost",
     "serverless",
     kDefaultPort},
    {"OptionBeatsEnvironment",
     {"--host=localhost"},
     {{"DATABRICKS_HOST", "elsewhere.invalid"},
      {"DATABRICKS_TOKEN", kSecretToken}},
     Trust::kTestCa,
     "localhost",
     "serverless",
     kDefaultPort},
    {"RepeatedHttpsPrefixTrimmed",
     {"--host", "https://https://localhost"},
     kTokenEnv,
     Trust::kTestCa,
     "localhost",
     "serverless",
     kDefaultPort},
    {"HttpPrefixStillUsesTls",
     {"--host", "http://localhost"},
     kTokenEnv,
     Trust::kTestCa,
     "localhost",
     "serverless",
     kDefaultPort},
    {"TrailingSlashIsPath",
     {"--host", "localhost/"},
     kTokenEnv,
     Trust::kTestCa,
     "localhost/",
     "serverless",
     kDefaultPort},
    {"IpAddressHost",
     {"--host", "127.0.0.1"},
     kTokenEnv,
     Trust::kTestCa,
     "127.0.0.1",
     "serverless",
     kDefaultPort},
    {"CertificateDirectory",
     {"--host", "localhost"},
     kTokenEnv,
     Trust::kTestCaInDir,
     "localhost",
     "serverless",
     kDefaultPort},
    {"OtherPort",
     {"--host", "localhost", "--port", "65535"},
     kTokenEnv,
     Trust::kTestCa,
     "localhost",
     "serverless",
     65535},
    // The system picks the port; both announcements still say 0.
    {"PortZero",
     {"--host", "localhost", "--port", "0"},
     kTokenEnv,
     Trust::kTestCa,
     "localhost",
     "serverless",
     0},
    {"ClusterIdAloneStaysServerless",
     {"--host", "localhost", "--cluster-id", "c1"},
     kTokenEnv,
     Trust::kTestCa,
     "localhost",
     "serverless",
     kDefaultPort},
    {"ClusterModeWithOption",
     {"--host", "localhost", "--serverless=false", "--cluster-id", "c1"},
     kTokenEnv,
     Trust::kTestCa,
     "localhost",
     "cluster",
     kDefaultPort},
    {"ClusterModeWithEnvironment",
     {"--host", "localhost", "--serverless=false"},
     {{"DATABRICKS_TOKEN", kSecretToken}, {"DATABRICKS_CLUSTER_ID", "c1"}},
     Trust::kTestCa,
     "localhost",
     "cluster",
     kDefaultPort},
};

class StartupTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartupTest, AnnouncesFourLinesThenServes) {
  // True means the test has been carried out in a rerun and nothing is left to do here. It has to
  // come before the upstream is started, which needs the private network for port 443.
  if (RerunInPrivateNetwork()) return;
  const StartCase& row = GetParam();
  Workspace workspace;
  auto upstream = workspace.StartUpstream();
  ASSERT_NE(upstream, nullptr);

  // The upstream must already be listening, because the proxy connects as part of start-up.
  auto proxy = Process::Start(ProxyOptions(
      row.arguments, workspace.ProxyEnvironment(row.trust, row.environment)));
  // Including the newline in the awaited text means the fourth line is complete, and so are the
  // three before it, when the process is killed.
  const bool announced = proxy->WaitForStdout(").getOrCreate()\n", kRunTimeout);
  // With --port 0 the announcement says 0 and not the port the system chose, so there is no known
  // port to connect to.
  if (announced && row.port != 0) {
    EXPECT_TRUE(WaitUntilServing(row.port))
        << "nothing serves the announced port " << row.port;
  }
  // Killed before `announced` is asserted, so that a failed start can show everything the process
  // wrote.
  const ProcessResult result = proxy->Kill();
  ASSERT_TRUE(announced) << Output(result);

  // Still serving when killed: it did not end by itself after announcing.
  EXPECT_EQ(result.signal, SIGKILL) << Output(result);
  // ElementsAre fixes the number and order of the lines as well as their text: a fifth line fails
  // the test.
  EXPECT_THAT(
      LogMessages(result.out),
      ElementsAre(ConnectingLine(row.shown_host), ConnectedLine(row.mode),
                  ListeningLine(row.port), ConnectWithLine(row.port)));
  // The escape byte starts terminal colour sequences, which must not appear in captured output.
  EXPECT_THAT(result.out, Not(HasSubstr("\x1b")));
  EXPECT_THAT(result.err, IsEmpty());
  ExpectNoToken(result);
  // Start-up connects but calls nothing.
  EXPECT_THAT(upstream->calls(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupTest, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Start-up that fails before serving.

struct FailureCase {
  const char* name;
  std::vector<std::string> arguments;
  Environment environment;
  // Where the fake listens on port 443; nowhere when null.
  const char* upstream;
  Trust trust;
  // Also decides where the case runs: rows with no lines here stop at the option checks and run
  // without the private network.
  std::vector<std::string> messages;  // the log lines before the failure
  // A matcher rather than a string, because EmptyHost accepts any lower-case wording of the error
  // while the other rows demand exact text.
  Matcher<std::string> err;           // all of standard error
};

std::ostream& operator<<(std::ostream& out, const FailureCase& row) {
  return out << row.name;
}

// The error texts are compared with all of standard error, so the final newline counts and no
// other output may precede or follow them.
const char kHostError[] =
    "Error: Config(\"DATABRICKS_HOST environment variable required\")\n";
const char kTokenError[] =
    "Error: Config(\"DATABRICKS_TOKEN environment variable required\")\n";
const char kClusterError[] =
    "Error: Config(\"Cluster mode requires --cluster-id or "
    "DATABRICKS_CLUSTER_ID\")\n";
// A refused connection, a name that does not resolve and a rejected certificate all give this same
// text. What tells the rows apart is their set-up, not the message.
const char kTransportError[] = "Error: Connection(\"transport error\")\n";
// Rows that name this address have a fake listening there, so a failure comes from the host value
// or the certificate and not from an empty port.
const char kLoopback[] = "127.0.0.1";

// Taken together, the rows fix the order of the checks: host, then token, then cluster id, and
// only then the "Connecting" line and the connection. "Unreachable" relies on the private network,
// where nothing listens on port 443 unless the test starts it.
const std::vector<FailureCase> kFailureCases = {
    {"NoHost", {}, kTokenEnv, nullptr, Trust::kTestCa, {}, Eq(kHostError)},
    {"NoHostWithTokenOption",
     {"--token", kSecretToken},
     {},
     nullptr,
     Trust::kTestCa,
     {},
     Eq(kHostError)},
    // Only the first missing value is reported.
    {"NoHostNoToken", {}, {}, nullptr, Trust::kTestCa, {}, Eq(kHostError)},
    {"NoToken",
     {"--host", "localhost"},
     {},
     nullptr,
     Trust::kTestCa,
     {},
     Eq(kTokenError)},
    {"NoTokenHostFromEnvironment",
     {},
     {{"DATABRICKS_HOST", "localhost"}},
     nullptr,
     Trust::kTestCa,
     {},
     Eq(kTokenError)},
    // The token is checked before the cluster id.
    {"ClusterModeNoTokenNoId",
     {"--host", "localhost", "--serverless=false"},
     {},
     nullptr,
     Trust::kTestCa,
     {},
     Eq(kTokenError)},
    {"ClusterModeWithoutId",
     {"--host", "localhost", "--serverless=false"},
     kTokenEnv,
     nullptr,
     Trust::kTestCa,
     {},
     Eq(kClusterError)},
    {"HostWithPort",
     {"--host", "localhost:8443"},
     kTokenEnv,
     kLoopback,
     Trust::kTestCa,
     {ConnectingLine("localhost:8443")},
     Eq("Error: Connection(\"invalid authority\")\n")},
    // An empty host passes the presence check and fails as an address.
    {"EmptyHost",
     {"--host="},
     kTokenEnv,
     kLoopback,
     Trust::kTestCa,
     {ConnectingLine("")},
     MatchesRegex("Error: Connection\\(\"[a-z ]+\"\\)\n")},
    {"Unreachable",
     {"--host", "localhost"},
     kTokenEnv,
     nullptr,
     Trust::kTestCa,
     {ConnectingLine("localhost")},
     Eq(kTransportError)},
    {"UnresolvableHost",
     {"--host", "nowhere.invalid"},
     kTokenEnv,
     kLoopback,
     Trust::kTestCa,
     {ConnectingLine("nowhere.invalid")},
     Eq(kTransportError)},
    {"UntrustedCertificate",
     {"--host", "localhost"},
     kTokenEnv,
     kLoopback,
     Trust::kOtherCa,
     {ConnectingLine("localhost")},
     Eq(kTransportError)},
    // gRPC's own bundle must not stand in for an empty trust store.
    {"NoCertificates",
     {"--host", "localhost"},
     kTokenEnv,
     kLoopback,
     Trust::kNothing,
     {ConnectingLine("localhost")},
     Eq(kTransportError)},
    // The certificate names localhost and 127.0.0.1, not 127.0.0.2.
    {"CertificateForAnotherName",
     {"--host", "127.0.0.2"},
     kTokenEnv,
     "127.0.0.2",
     Trust::kTestCa,
     {ConnectingLine("127.0.0.2")},
     Eq(kTransportError)},
};

class StartupFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartupFailureTest, ReportsOnStandardErrorAndExitsOne) {
  const FailureCase& row = GetParam();
  // A run that must stop at the checks, before the "Connecting" line, needs
  // no network; should it connect after all, the log lines tell.
  if (!row.messages.empty() && RerunInPrivateNetwork()) return;
  Workspace workspace;
  // Stays null for rows that want nothing listening, and the check on recorded calls at the end is
  // then skipped.
  std::unique_ptr<FakeUpstream> upstream;
  if (row.upstream != nullptr) {
    // A --host without a port leads the proxy to 443, so the fake must be there. The address
    // varies because CertificateForAnotherName needs a listener on 127.0.0.2.
    upstream = workspace.StartUpstream(443, row.upstream);
    ASSERT_NE(upstream, nullptr);
  }

  const ProcessResult result = RunProcess(
      ProxyOptions(row.arguments,
                   workspace.ProxyEnvironment(row.trust, row.environment)),
      kRunTimeout);
  // Checked first, since a process that had to be stopped has no exit status of its own worth
  // comparing.
  ASSERT_FALSE(result.timed_out) << Output(result);
  EXPECT_EQ(result.exit_status, 1) << Output(result);
  // For a row without messages this requires that no log line was written at all, which shows that
  // the proxy stopped before trying to connect.
  EXPECT_THAT(LogMessages(result.out), ElementsAreArray(row.messages));
  EXPECT_THAT(result.err, row.err);
  ExpectNoToken(result);
  if (upstream != nullptr) {
    EXPECT_THAT(upstream->calls(), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupFailureTest,
                         ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The local port already taken.

enum class Occupier { kPlainListener, kAnotherProxy };

// PrintToStringParamName builds the test names from this output, so the words must stay free of
// spaces and punctuation.
std::ostream& operator<<(std::ostream& out, Occupier occupier) {
  return out << (occupier == Occupier::kPlainListener ? "PlainListener"
                                                      : "AnotherProxy");
}

class PortInUseTest : public ::testing::TestWithParam<Occupier> {};

TEST_P(PortInUseTest, ReportsTheOperatingSystemErrorAfterFourLines) {
  if (RerunInPrivateNetwork()) return;
  Workspace workspace;
  auto upstream = workspace.StartUpstream();
  ASSERT_NE(upstream, nullptr);
  // Sets no port, so every proxy started with it and without arguments goes for kDefaultPort. That
  // shared default is what makes the two instances clash.
  const Environment env = workspace.ProxyEnvironment(
      Trust::kTestCa,
      {{"DATABRICKS_HOST", "localhost"}, {"DATABRICKS_TOKEN", kSecretToken}});

  // -1 means no socket was opened, as in the kAnotherProxy case, and the close after the run is
  // then skipped.
  int listener = -1;
  std::unique_ptr<Process> first;
  if (GetParam() == Occupier::kPlainListener) {
    // Close-on-exec keeps the proxy started below from inheriting this descriptor.
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kDefaultPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address),
        0)
        << std::strerror(errno);
    // Nothing ever accepts a connection here; the proxy only has to find the address taken.
    ASSERT_EQ(listen(listener, 1), 0);
  } else {
    // A second instance must not silently share the first one's port.
    first = Process::Start(ProxyOptions({}, env));
    ASSERT_TRUE(first->WaitForStdout(").getOrCreate()\n", kRunTimeout))
        << first->out() << first->err();
    // The four lines do not prove that the port is held, since a proxy that loses it prints them
    // too. Without this wait the second process could bind first and the two would swap roles.
    ASSERT_TRUE(WaitUntilServing(kDefaultPort));
  }

  // The run under test. It must end by itself, while the occupier still holds the port; hence the
  // listener is closed only afterwards.
  const ProcessResult result = RunProcess(ProxyOptions({}, env), kRunTimeout);
  if (listener >= 0) close(listener);
  ASSERT_FALSE(result.timed_out) << Output(result);
  EXPECT_EQ(result.exit_status, 1) << Output(result);
  const std::vector<std::string> messages = LogMessages(result.out);
  EXPECT_THAT(
      messages,
      ElementsAre(ConnectingLine("localhost"), ConnectedLine("serverless"),
                  ListeningLine(kDefaultPort), ConnectWithLine(kDefaultPort)));
  // 98 is EADDRINUSE on Linux, so this text ties the test to that platform.
  EXPECT_EQ(result.err,
            "Error: Transport(Os { code: 98, kind: AddrInUse, message: "
            "\"Address already in use\" })\n");
  ExpectNoToken(result);

  // The first proxy must have come through the clash unharmed: ending by SIGKILL shows that it was
  // still running when the test stopped it.
  if (first != nullptr) {
    const ProcessResult first_result = first->Kill();
    EXPECT_EQ(first_result.signal, SIGKILL) << Output(first_result);
    ExpectNoToken(first_result);
    const std::vector<std::string> first_messages =
        LogMessages(first_result.out);
    // Guards the index below. `messages` needs its own check as well, because the EXPECT_THAT on
    // it above reports a wrong count but lets the test go on.
    ASSERT_EQ(first_messages.size(), 4u) << Output(first_result);
    ASSERT_EQ(messages.size(), 4u);
    // Each process draws its own session id.
    EXPECT_NE(SessionIdOf(first_messages[1]), SessionIdOf(messages[1]));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PortInUseTest,
                         ::testing::Values(Occupier::kPlainListener,
                                           Occupier::kAnotherProxy),
                         ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// The local dispatcher answers paths it does not know.

TEST(LocalServerTest, UnknownMethodsGetStatus12WithoutMessage) {
  if (RerunInPrivateNetwork()) return;
  Workspace workspace;
  auto upstream = workspace.StartUpstream();
  ASSERT_NE(upstream, nullptr);
  auto proxy = Process::Start(
      ProxyOptions({"--host", "localhost", "--token", kSecretToken},
                   workspace.ProxyEnvironment(Trust::kTestCa, {})));
  ASSERT_TRUE(proxy->WaitForStdout(").getOrCreate()\n", kRunTimeout))
      << proxy->out() << proxy->err();

  // Each path misses the real /spark.connect.SparkConnectService/ExecutePlan or its service in one
  // way: an unknown method, a wrong first letter case, another service, and an extra segment.
  // Matching must therefore be exact, not by prefix and not case-blind.
  for (const char* method : {
           "/spark.connect.SparkConnectService/Nope",
           "/spark.connect.SparkConnectService/executePlan",
           "/spark.connect.OtherService/ExecutePlan",
           "/spark.connect.SparkConnectService/ExecutePlan/extra",
       }) {
    SCOPED_TRACE(method);
    // Needs no WaitUntilServing first, because CallGeneric itself waits for the connection.
    const grpc::Status status = CallGeneric(kDefaultPort, method);
    // UNIMPLEMENTED is the status 12 of the test's name. The next two checks require that no
    // explanation or details come with it.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "");
    EXPECT_EQ(status.error_details(), "");
  }

  const ProcessResult result = proxy->Kill();
  EXPECT_EQ(result.signal, SIGKILL) << Output(result);
  // Unknown calls are neither logged nor forwarded.
  EXPECT_EQ(LogMessages(result.out).size(), 4u) << Output(result);
  EXPECT_THAT(result.err, IsEmpty());
  ExpectNoToken(result);
  EXPECT_THAT(upstream->calls(), IsEmpty());
}

// ---------------------------------------------------------------------------
// gRPC's tracing writes the metadata it sends, as text and as hexadecimal
// dumps; the proxy's log must show neither form of the token.

// `text` as gRPC's dumps write it: lowercase hexadecimal bytes, one space
// between them.
std::string HexBytes(std::string_view text) {
  // Indexed by a value from 0 to 15, which gives that value's hexadecimal digit.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    // char may be signed. Without the cast a byte of 0x80 or more would be negative, and the shift
    // below would give a negative index.
    const auto byte = static_cast<unsigned char>(c);
    // The space goes before every byte but the first. A trailing one would make the search miss a
    // dump in which the text comes last on its line.
    if (!out.empty()) out += ' ';
    // High half first, then the low half: 'S' is 0x53 and gives "53", so "SECRET" becomes "53 45
    // 43 52 45 54".
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
  }
  return out;
}

TEST(TracingTest, NoLineShowsTheTokenInAnyForm) {
  if (RerunInPrivateNetwork()) return;
  Workspace workspace;
  auto upstream = workspace.StartUpstream();
  ASSERT_NE(upstream, nullptr);
  // GRPC_TRACE selects what gRPC traces, and SPDLOG_LEVEL lowers the level of the logger named
  // grpc to debug so that the trace reaches the output. With either missing, the checks for
  // "authorization" and the mark below guard against an empty pass.
  auto proxy = Process::Start(ProxyOptions(
      {"--host", "localhost", "--token", kSecretToken},
      workspace.ProxyEnvironment(
          Trust::kTestCa,
          {{"GRPC_TRACE", "http,api"}, {"SPDLOG_LEVEL", "grpc=debug"}})));
  ASSERT_TRUE(proxy->WaitForStdout(").getOrCreate()\n", kRunTimeout))
      << proxy->out() << proxy->err();
  // One forwarded call, so that the bearer header is encoded and traced.
  const grpc::Status status =
      CallGeneric(kDefaultPort, "/spark.connect.SparkConnectService/Config");
  // The log is written behind the calls. An upload is logged as it starts,
  // and this one goes nowhere (its message cannot be decoded): once its line
  // is out, so is everything logged before it.
  CallGeneric(kDefaultPort, "/spark.connect.SparkConnectService/AddArtifacts",
              std::string("\x08\x01", 2));
  proxy->WaitForStdout(" INFO tarnwick: AddArtifacts: streaming\n",
                       kRunTimeout);
  const ProcessResult result = proxy->Kill();
  // Checked only now, after the kill, so that a failed call does not end the test before the log
  // has been collected.
  EXPECT_TRUE(status.ok()) << status.error_message();

  // Upstream got the real header: hiding is for the log only.
  const std::vector<RecordedCall> calls = upstream->calls();
  // Just the Config call: the upload that cannot be decoded must not have been forwarded. The
  // check also makes calls[0] valid.
  ASSERT_EQ(calls.size(), 1u) << Output(result);
  const auto authorization = calls[0].metadata.find("authorization");
  ASSERT_NE(authorization, calls[0].metadata.end());
  EXPECT_EQ(authorization->second, std::string("Bearer ") + kSecretToken);

  // The trace did carry the header, and each place shows the mark instead.
  EXPECT_THAT(result.out, HasSubstr("authorization"));
  EXPECT_THAT(result.out, HasSubstr("[hidden]"));
  // The plain forms would show up in text lines and the hexadecimal ones in dumps. The word SECRET
  // is looked for separately, so the search does not depend on the whole token standing in one
  // piece.
  for (const std::string& form :
       {std::string(kSecretToken), HexBytes(kSecretToken),
        std::string("SECRET"), HexBytes("SECRET")}) {
    SCOPED_TRACE(form);
    EXPECT_THAT(result.out, Not(HasSubstr(form)));
    EXPECT_THAT(result.err, Not(HasSubstr(form)));
  }
}

// ---------------------------------------------------------------------------
// Help: needs no namespace, since it must not connect anywhere.

TEST(HelpTest, ShowsVariablesButNeverTheTokenAndExitsZero) {
  // Needs no Workspace: help must end before any certificate or upstream matters. NO_COLOR keeps
  // colour sequences from splitting the words searched for below.
  const ProcessResult result = RunProcess(
      ProxyOptions({"--help"}, {{"NO_COLOR", "1"},
                                {"DATABRICKS_TOKEN", kSecretToken},
                                {"DATABRICKS_HOST", "help-host.example"},
                                {"DATABRICKS_CLUSTER_ID", "help-cluster"}}),
      kRunTimeout);
  ASSERT_FALSE(result.timed_out) << Output(result);
  EXPECT_EQ(result.exit_status, 0) << Output(result);
  // Host and cluster id are expected by name and by current value. The token is expected by name
  // only, and ExpectNoToken below checks that its value stays out.
  EXPECT_THAT(result.out,
              AllOf(HasSubstr("DATABRICKS_TOKEN"), HasSubstr("DATABRICKS_HOST"),
                    HasSubstr("DATABRICKS_CLUSTER_ID"),
                    HasSubstr("help-host.example"), HasSubstr("help-cluster")));
  // No log line, so nothing was attempted.
  EXPECT_THAT(result.out, Not(HasSubstr(" INFO tarnwick: ")));
  // Looks for the words without the log prefix, so a connection announced in some other format
  // would be noticed too.
  EXPECT_THAT(result.out, Not(HasSubstr("Connecting to")));
  EXPECT_THAT(result.err, IsEmpty());
  ExpectNoToken(result);
}

}  // namespace
}  // namespace tarnwick::test_support
