// An upstream that writes its HTTP/2 answers by hand, over TLS with the test
// certificate: it can answer with any HTTP status, a trailers-only status,
// leave a stream open, or cut its connections, which a gRPC server cannot.
#ifndef TARNWICK_TESTS_SUPPORT_RAW_UPSTREAM_H_
#define TARNWICK_TESTS_SUPPORT_RAW_UPSTREAM_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/constants.h"
#include "support/http2_client.h"
#include "support/test_certs.h"

namespace tarnwick::test_support {

struct RawReply {
  // As soon as the stream's HEADERS arrive, instead of any answer: a GOAWAY
  // whose last stream id is below the stream's, then the connection ends, as
  // a server does that was already going away.
  bool go_away = false;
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
  // The stream refused unprocessed by a connection going away.
  static RawReply GoAwayBefore();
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
  // The next stream on `path` alone gets `reply`; later ones get Answer()'s.
  // Several queue in order.
  void AnswerOnce(const std::string& path, RawReply reply);
  // Streams on `path` get no stream-level window back for their DATA (the
  // connection's window still is): once its first 64 KiB have arrived the
  // sender can send no more on such a stream.
  void WithholdWindow(const std::string& path);
  // Ends WithholdWindow(`path`): its streams get back the window their DATA
  // took so far, and keep getting it back.
  void ReturnWindow(const std::string& path);

  // Every request stream so far, in the order the streams opened.
  std::vector<RawStream> streams() const;
  // Waits until `condition` holds for the streams or `timeout` passes;
  // returns whether it held.
  bool WaitFor(
      const std::function<bool(const std::vector<RawStream>&)>& condition,
      std::chrono::milliseconds timeout = kWaitLimit) const;

  // Closes every open connection without a GOAWAY: with a TCP reset when
  // `reset`, otherwise with an orderly close. Each connection is cut once
  // the client has answered a PING sent after everything else, so that it
  // has read all there was; meanwhile nothing more is answered on it. New
  // connections are served.
  void CutConnections(bool reset);
  // Sends every open connection a GOAWAY that lets no new stream in, as a
  // server does that is going away, and keeps reading until the client has
  // closed it. New connections are served.
  void GoAwayConnections();
  // Waits until no connection is served any more; returns whether that
  // happened within `timeout`.
  bool WaitForConnectionsClosed(std::chrono::milliseconds timeout = kWaitLimit);
  // From now on a new connection is accepted and then left alone, its TLS
  // handshake never answered: the client's connection attempt hangs.
  void StallNewConnections();
  // Waits until a connection has been accepted since StallNewConnections();
  // returns whether one was within `timeout`.
  bool WaitForStalled(std::chrono::milliseconds timeout = kWaitLimit) const;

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
  std::map<std::string, std::deque<RawReply>> once_;
  std::set<std::string> withheld_;
  std::vector<RawStream> streams_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> servers_;
  int serving_ = 0;  // connections whose Serve() has not returned
  bool stall_ = false;
  std::vector<int> stalled_;  // their sockets, closed at destruction
};

}  // namespace tarnwick::test_support

#endif  // TARNWICK_TESTS_SUPPORT_RAW_UPSTREAM_H_
