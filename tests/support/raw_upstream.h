// An upstream that writes its HTTP/2 answers by hand, over TLS with the test
// certificate: it can answer with any HTTP status, a trailers-only status,
// leave a stream open, or cut its connections, which a gRPC server cannot.
#ifndef TARNWICK_TESTS_SUPPORT_RAW_UPSTREAM_H_
#define TARNWICK_TESTS_SUPPORT_RAW_UPSTREAM_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/constants.h"
#include "support/http2_client.h"
#include "support/test_certs.h"

namespace tarnwick::test_support {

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

#endif  // TARNWICK_TESTS_SUPPORT_RAW_UPSTREAM_H_
