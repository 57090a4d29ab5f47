// Helpers for tests that drive the whole proxy: the tarnwick binary in a
// private network namespace, or the proxy's service and local server in this
// process, with clients and upstreams that speak HTTP/2 byte by byte where
// gRPC would refuse to send or answer what the test needs.
#ifndef TARNWICK_TESTS_SUPPORT_E2E_HELPERS_H_
#define TARNWICK_TESTS_SUPPORT_E2E_HELPERS_H_

#include <grpcpp/channel.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "spark/connect/base.grpc.pb.h"
#include "support/fake_upstream.h"
#include "support/process.h"
#include "support/test_certs.h"

namespace tarnwick::proxy {
class ProxyService;
class LocalServer;
}  // namespace tarnwick::proxy

namespace tarnwick::test_support {

using Stub = spark::connect::SparkConnectService::Stub;

// Distinctive, so that any trace of it in an output is found.
inline constexpr char kSecretToken[] = "dapi-SECRET-e2e-4b9d";

// Generous: sanitizer builds are slow, and a test that works never waits
// this long.
inline constexpr std::chrono::seconds kWaitLimit{30};

// The deadline of a test call that is expected to complete.
inline std::chrono::system_clock::time_point CallDeadline() {
  return std::chrono::system_clock::now() + kWaitLimit;
}

// ---------------------------------------------------------------------------
// The proxy's output.

// Returns the message of each line of `out`, failing the test for a line
// that does not have the exact layout of an INFO line of target "tarnwick"
// stamped with the current UTC time.
std::vector<std::string> LogMessages(const std::string& out);

// Fails the test when `token` appears in the child's standard output or
// standard error.
void ExpectNoToken(const ProcessResult& result,
                   std::string_view token = kSecretToken);

// Both outputs of a child, labelled, for failure messages.
std::string Output(const ProcessResult& result);

// ---------------------------------------------------------------------------
// The binary in a private network namespace.

// Certificates and trust-store files of one test.
class Workspace {
 public:
  Workspace();

  const TestCertificates& certs() const { return certs_; }

  // The fake endpoint on 127.0.0.1:`port` (the port the binary always
  // dials by default). Returns null, having failed the test, when it cannot
  // listen.
  std::unique_ptr<FakeUpstream> StartUpstream(int port = 443) const;

  // The binary's whole environment: no colours, a local time zone far from
  // UTC, a trust store holding only the test CA, this process's sanitizer
  // settings, and `extra`.
  Environment ProxyEnvironment(const Environment& extra = {}) const;

 private:
  TestCertificates certs_;
  TempDir dir_;
  std::string ca_file_;
  std::string empty_dir_;
};

// A port on 127.0.0.1 that nothing listens on right now. Only inside a
// private network namespace is it certain to stay free until used.
int FreeLoopbackPort();

// A plain-text channel to 127.0.0.1:`port` on a connection of its own, with
// no message size limits, that retries quickly while nothing listens yet.
std::shared_ptr<grpc::Channel> LocalChannel(int port);

// The resident memory of process `pid` in KiB (VmRSS); -1 when unreadable.
long ResidentKiB(pid_t pid);

// The tarnwick binary started with `--host localhost --token <token> --port
// <a free port>` and serving. Its output is read all along, so that a
// chatty run never blocks on a full pipe. Use from the thread that started
// it; the process is killed when this object is destroyed.
class ProxyBinary {
 public:
  // Starts `binary` and waits until it has announced itself and serves.
  // Returns null, having failed the test, when it does not.
  static std::unique_ptr<ProxyBinary> Start(const std::string& binary,
                                            const Workspace& workspace,
                                            std::string_view token);
  ~ProxyBinary();
  ProxyBinary(const ProxyBinary&) = delete;
  ProxyBinary& operator=(const ProxyBinary&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  // The session id of the "Connected to" line.
  const std::string& session_id() const { return session_id_; }

  // Kills the binary and returns everything it wrote.
  ProcessResult Stop();

 private:
  ProxyBinary() = default;
  void StopReading();

  std::unique_ptr<Process> process_;
  int port_ = 0;
  std::string session_id_;
  std::atomic<bool> stop_reading_{false};
  std::thread reader_;
};

// ---------------------------------------------------------------------------
// The proxy in this process.

// The log lines of the proxy in this process, captured from the first use
// on (which also prepares gRPC's environment). Thread-safe.
class CapturedLog {
 public:
  static CapturedLog& Get();

  std::vector<std::string> Lines() const;
  // Fails the test when `token` appears in any line.
  void ExpectNoToken(std::string_view token = kSecretToken) const;

 private:
  CapturedLog();

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A ProxyService forwarding to 127.0.0.1:`upstream_port`, trusting only
// `ca_cert`, served on 127.0.0.1:0.
class InProcessProxy {
 public:
  // Returns null, having failed the test, when the upstream cannot be
  // reached or the local port cannot be served.
  static std::unique_ptr<InProcessProxy> Start(
      const std::string& ca_cert, int upstream_port,
      std::string token = kSecretToken);
  ~InProcessProxy();

  int port() const { return port_; }
  const std::string& session_id() const;

  // A stub on a channel of its own, connected before it is returned.
  std::unique_ptr<Stub> NewStub() const;

 private:
  InProcessProxy() = default;

  TempDir trust_;
  std::shared_ptr<proxy::ProxyService> service_;
  std::unique_ptr<proxy::LocalServer> server_;
  int port_ = 0;
};

// The bytes this process's allocator has handed out and not had back, for
// leak checks across many calls: the sanitizer allocator's own count under
// AddressSanitizer, glibc's otherwise.
size_t AllocatedBytes();

// Whether this process runs under a sanitizer runtime; the binary under test
// is built with the same flags.
bool SanitizerBuild();

// ---------------------------------------------------------------------------
// HTTP/2 by hand.

namespace http2 {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum FrameType : uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriority = 0x2,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPushPromise = 0x5,
  kPing = 0x6,
  kGoAway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};

inline constexpr uint8_t kEndStream = 0x1;
inline constexpr uint8_t kAck = 0x1;
inline constexpr uint8_t kEndHeaders = 0x4;
inline constexpr uint8_t kPadded = 0x8;
inline constexpr uint8_t kPriorityFlag = 0x20;

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// One frame; the length field is the payload's size.
std::string EncodeFrame(uint8_t type, uint8_t flags, uint32_t stream,
                        std::string_view payload);

// Removes the first whole frame from `buffer` and returns it; nullopt while
// `buffer` holds no whole frame.
std::optional<Frame> TakeFrame(std::string& buffer);

// A header block of literal fields, never indexed, without Huffman coding.
std::string EncodeHeaderBlock(const Fields& fields);

// The header block fragment of a HEADERS frame: the payload less its padding
// and priority fields.
std::string_view HeaderBlockOf(const Frame& frame);

// Reads the header blocks of one direction of one connection, keeping its
// dynamic table. A string sent with Huffman coding is returned as "<huffman>"
// since no test needs its text.
class HeaderDecoder {
 public:
  // Returns false on a malformed block.
  bool Decode(std::string_view block, Fields* fields);

 private:
  bool Lookup(uint64_t index, std::pair<std::string, std::string>* field);
  void Insert(std::pair<std::string, std::string> field);

  std::vector<std::pair<std::string, std::string>> dynamic_;  // newest first
  size_t size_ = 0;
  size_t max_size_ = 4096;
};

// The value of the first field named `name`, or nullopt.
std::optional<std::string> FieldValue(const Fields& fields,
                                      std::string_view name);

// A gRPC length-prefixed message; `declared` overrides the length written
// in the prefix.
std::string GrpcFrame(std::string_view message,
                      std::optional<uint32_t> declared = std::nullopt);

// The request headers of a gRPC call on `path`, plus `extra`.
Fields RequestHeaders(std::string_view path, std::string_view authority,
                      const Fields& extra = {});

}  // namespace http2

// A plain TCP connection to 127.0.0.1 for byte-level exchanges. Every read
// has a deadline.
class RawConnection {
 public:
  // Returns null, having failed the test, when it cannot connect.
  static std::unique_ptr<RawConnection> Open(int port);
  ~RawConnection();

  // False once the peer has closed or reset the connection.
  bool Send(std::string_view bytes);
  // Appends what arrives to `buffer` until `done(buffer)` holds, the peer
  // closes (returns false) or `timeout` passes (returns false).
  bool ReadUntil(std::string& buffer,
                 const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds timeout = kWaitLimit);
  // Reads until the peer closes; false when `timeout` passes first.
  bool ReadUntilClosed(std::string& buffer,
                       std::chrono::milliseconds timeout = kWaitLimit);
  // Closes at once; with a reset (RST) when `reset`.
  void Close(bool reset = false);
  // Whether a read has met the end of the connection.
  bool closed() const { return closed_; }

 private:
  explicit RawConnection(int fd) : fd_(fd) {}
  int fd_;
  bool closed_ = false;
};

// An HTTP/2 client connection without TLS, written by hand: for what gRPC's
// own client never sends. It answers SETTINGS and PING, keeps to the peer's
// flow-control windows and gives the peer a window of 16 MiB, so that the
// peer never waits for it. Every read has a deadline.
class Http2Client {
 public:
  // Connects and sends the preface and SETTINGS. Returns null, having failed
  // the test, when it cannot connect.
  static std::unique_ptr<Http2Client> Open(int port);

  RawConnection& connection() { return *connection_; }

  // Sends HEADERS opening a gRPC call on `path` on `stream`.
  bool StartCall(uint32_t stream, std::string_view path,
                 const http2::Fields& extra = {});
  // Sends `body` as DATA on `stream`, waiting for the peer's windows to
  // open as needed; END_STREAM on the last frame when `end`. False when the
  // connection ends or the windows stay shut past the wait limit.
  bool SendData(uint32_t stream, std::string_view body, bool end);

  // What the peer did with one stream.
  struct StreamOutcome {
    http2::Fields head;
    std::string data;  // every DATA payload, gRPC framing included
    http2::Fields trailers;
    bool ended = false;   // END_STREAM received
    bool reset = false;   // RST_STREAM received
    bool goaway = false;  // GOAWAY received
    bool closed = false;  // the connection ended
    bool timed_out = false;
  };
  // Reads until `stream` ends, the connection goes away, or the stream has
  // brought at least `data_bytes` of DATA.
  StreamOutcome ReadStream(uint32_t stream,
                           size_t data_bytes = static_cast<size_t>(-1));

  // Sends a PING and waits for its ACK: true when the peer still serves
  // this connection, having handled everything sent before.
  bool Ping();

 private:
  explicit Http2Client(std::unique_ptr<RawConnection> connection)
      : connection_(std::move(connection)) {}
  // Reads and handles one frame; false when none arrives in time or the
  // connection ends.
  bool ReadFrame(http2::Frame* frame);
  bool Send(std::string_view bytes) { return connection_->Send(bytes); }

  std::unique_ptr<RawConnection> connection_;
  std::string in_;
  http2::HeaderDecoder decoder_;
  int64_t connection_window_ = 65535;
  int64_t initial_stream_window_ = 65535;
  std::map<uint32_t, int64_t> stream_windows_;
  size_t max_frame_ = 16384;
  std::map<uint32_t, StreamOutcome> outcomes_;
  std::string block_;  // a header block awaiting its CONTINUATION
  uint32_t block_stream_ = 0;
  bool block_ends_stream_ = false;
  bool goaway_ = false;
};

// ---------------------------------------------------------------------------
// An upstream that writes its HTTP/2 answers by hand, over TLS with the test
// certificate: it can answer with any HTTP status, a trailers-only status,
// leave a stream open, or cut its connections, which a gRPC server cannot.

// How the raw upstream answers a request stream once the request has ended.
struct RawReply {
  http2::Fields head;
  // END_STREAM on the head: a trailers-only answer.
  bool head_ends_stream = false;
  // DATA payloads, each in a frame of its own.
  std::vector<std::string> data;
  // Sent with END_STREAM after the data. Without it, and without
  // `head_ends_stream`, the stream stays open until the client resets it or
  // the connection is cut.
  std::optional<http2::Fields> trailers;

  // A gRPC answer: `messages`, then `code` and `message`.
  static RawReply Grpc(std::vector<std::string> messages, int code = 0,
                       const std::string& message = "");
  // A gRPC status without any message, in the response head.
  static RawReply TrailersOnly(int code, const std::string& message);
  // An HTTP answer that is no gRPC answer, as a load balancer sends it.
  static RawReply Http(int status, const std::string& content_type,
                       const std::string& body);
  // The response head and `messages`, then nothing: the call hangs.
  static RawReply Open(std::vector<std::string> messages);
  // Nothing at all: the call hangs before its response head.
  static RawReply Nothing();
};

// One request stream as the raw upstream saw it.
struct RawStream {
  std::string path;
  http2::Fields headers;
  std::string body;              // the request's DATA, gRPC framing included
  bool ended = false;            // the client ended its request
  bool reset_by_client = false;  // the client sent RST_STREAM
};

class RawUpstream {
 public:
  // Listens on 127.0.0.1:`port` (0 picks a free port). Returns null, having
  // failed the test, when it cannot.
  static std::unique_ptr<RawUpstream> Start(const TestCertificates& certs,
                                            int port = 0);
  // Closes every connection and returns once no thread of it runs.
  ~RawUpstream();
  RawUpstream(const RawUpstream&) = delete;
  RawUpstream& operator=(const RawUpstream&) = delete;

  int port() const { return port_; }

  // Sets how calls on `path` are answered from now on. A path without an
  // answer gets one empty message and OK: every reply type decodes from no
  // bytes.
  void Answer(const std::string& path, RawReply reply);

  // Every request stream so far, in the order the streams opened.
  std::vector<RawStream> streams() const;
  // Waits until `condition` holds for the streams or `timeout` passes;
  // returns whether it held.
  bool WaitFor(
      const std::function<bool(const std::vector<RawStream>&)>& condition,
      std::chrono::milliseconds timeout = kWaitLimit) const;

  // Closes every open connection without a GOAWAY: with a TCP reset when
  // `reset`, otherwise with an orderly close. New connections are served.
  void CutConnections(bool reset);

 private:
  struct Connection;
  RawUpstream() = default;
  void AcceptLoop();
  void Serve(const std::shared_ptr<Connection>& connection);

  void* tls_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, RawReply> answers_;
  std::vector<RawStream> streams_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> servers_;
};

}  // namespace tarnwick::test_support

#endif  // TARNWICK_TESTS_SUPPORT_E2E_HELPERS_H_
