/*
 * Plays a scripted HTTP/2 server over TLS on loopback, at the level of frames. One thread accepts
 * connections and starts a further thread for each, which alone uses that connection's socket and
 * TLS state in Serve(). Replies, recorded streams and counters are shared under mu_, and changed_
 * announces progress to waiting tests. Tests steer a running connection by setting an atomic flag
 * and then writing a byte to its wake pipe, which Serve() polls beside the socket. A byte in the
 * stop pipe ends all threads when the server is destroyed.
 */
#include "support/raw_upstream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "support/sockets.h"

namespace tarnwick::test_support {

// The non-empty trailers end the stream, in a HEADERS frame after the last message. With no
// messages that frame directly follows the head.
RawReply RawReply::Grpc(std::vector<std::string> messages, int code,
                        const std::string& message) {
  RawReply reply;
  reply.head = {{":status", "200"}, {"content-type", "application/grpc"}};
  for (const std::string& body : messages) {
    reply.data.push_back(http2::GrpcFrame(body));
  }
  reply.trailers = http2::Fields{{"grpc-status", std::to_string(code)}};
  if (!message.empty()) reply.trailers->emplace_back("grpc-message", message);
  return reply;
}

// The status sits in the only HEADERS frame, which ends the stream, so Serve() sends neither data
// nor trailers.
RawReply RawReply::TrailersOnly(int code, const std::string& message) {
  RawReply reply;
  reply.head = {{":status", "200"},
                {"content-type", "application/grpc"},
                {"grpc-status", std::to_string(code)},
                {"grpc-message", message}};
  reply.head_ends_stream = true;
  return reply;
}

RawReply RawReply::Http(int status, const std::string& content_type,
                        const std::string& body) {
  RawReply reply;
  reply.head = {{":status", std::to_string(status)},
                {"content-type", content_type}};
  if (body.empty()) {
    reply.head_ends_stream = true;
  } else {
    reply.data.push_back(body);
    // Trailers that are present but empty put END_STREAM on the last DATA frame; absent trailers
    // would leave the stream open.
    reply.trailers = http2::Fields{};
  }
  return reply;
}

RawReply RawReply::Open(std::vector<std::string> messages) {
  RawReply reply = Grpc(std::move(messages));
  reply.trailers.reset();
  return reply;
}

// The empty head is the mark by which Serve() leaves a request unanswered.
RawReply RawReply::Nothing() { return RawReply(); }

// The flag is looked at when a stream opens and only on replies queued with AnswerOnce().
RawReply RawReply::GoAwayBefore() {
  RawReply reply;
  reply.go_away = true;
  return reply;
}

// One accepted connection. Its thread owns the socket; other threads only
// ask it to cut, through `wake`.
struct RawUpstream::Connection {
  int fd = -1;
  // Serve() polls the read end; other threads write one byte to the other end after setting a flag
  // below. The byte only wakes, the flags say what is wanted.
  int wake[2] = {-1, -1};
  // 0 serving, 1 close, 2 reset, 3 GOAWAY.
  std::atomic<int> cut{0};
  // ReturnWindow() was called since the connection last looked.
  std::atomic<bool> window_returned{false};
  // Also closes the socket of a connection whose wake pipe could not be made, which never reaches
  // Serve().
  ~Connection() {
    CloseIfOpen(fd);
    CloseIfOpen(wake[0]);
    CloseIfOpen(wake[1]);
  }
};

namespace {

int SelectH2(SSL*, const unsigned char** out, unsigned char* out_length,
             const unsigned char* offered, unsigned int offered_length, void*) {
  // ALPN lists hold length-prefixed names, here two bytes of "h2". The selected pointer may point
  // into this array and is used after the callback returns, so the array must be static. A client
  // that does not offer h2 fails the handshake.
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_length, kH2, sizeof kH2, offered,
                            offered_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Returns null when the certificate or key cannot be parsed or used. The context takes its own
// references, so the local objects are freed on both paths.
SSL_CTX* NewServerTls(const TestCertificates& certs) {
  SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
  if (tls == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
  BIO* cert_bio = BIO_new_mem_buf(certs.server_cert.data(),
                                  static_cast<int>(certs.server_cert.size()));
  BIO* key_bio = BIO_new_mem_buf(certs.server_key.data(),
                                 static_cast<int>(certs.server_key.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  const bool ok = cert != nullptr && key != nullptr &&
                  SSL_CTX_use_certificate(tls, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(tls, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) {
    // OpenSSL keeps errors in a queue per thread; a leftover entry could make a later
    // SSL_get_error() on this thread misreport.
    ERR_clear_error();
    SSL_CTX_free(tls);
    return nullptr;
  }
  SSL_CTX_set_alpn_select_cb(tls, SelectH2, nullptr);
  return tls;
}

}  // namespace

std::unique_ptr<RawUpstream> RawUpstream::Start(const TestCertificates& certs,
                                                int port) {
  std::unique_ptr<RawUpstream> upstream(new RawUpstream());
  upstream->tls_ = NewServerTls(certs);
  if (upstream->tls_ == nullptr) {
    ADD_FAILURE() << "raw upstream: cannot set up TLS";
    return nullptr;
  }
  upstream->listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(upstream->listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = Loopback(port);
  socklen_t length = sizeof address;
  // The checks stop at the first failure. With port 0 the kernel picks a port, and getsockname()
  // tells which one. The socket listens before the acceptor thread exists, so clients can connect
  // as soon as Start() returns.
  if (upstream->listener_ < 0 ||
      bind(upstream->listener_, reinterpret_cast<sockaddr*>(&address),
           sizeof address) != 0 ||
      listen(upstream->listener_, 64) != 0 ||
      getsockname(upstream->listener_, reinterpret_cast<sockaddr*>(&address),
                  &length) != 0 ||
      pipe2(upstream->stop_pipe_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "raw upstream cannot listen on port " << port << ": "
                  << std::strerror(errno);
    return nullptr;
  }
  upstream->port_ = ntohs(address.sin_port);
  upstream->acceptor_ =
      std::thread([raw = upstream.get()] { raw->AcceptLoop(); });
  return upstream;
}

// Nobody reads the stop byte, so the pipe stays readable and wakes the acceptor and every serving
// thread. The acceptor is joined first because it adds to servers_; sockets, pipes and the TLS
// context go last because those threads use them. A server that Start() gave up halfway passes
// through here too.
RawUpstream::~RawUpstream() {
  if (stop_pipe_[1] >= 0) {
    const char stop = 's';
    (void)!write(stop_pipe_[1], &stop, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has ended: nothing adds servers any more.
  for (std::thread& server : servers_) server.join();
  connections_.clear();
  for (int& fd : stalled_) CloseIfOpen(fd);
  CloseIfOpen(listener_);
  CloseIfOpen(stop_pipe_[0]);
  CloseIfOpen(stop_pipe_[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

// Stays in force for the path until replaced, and is looked up when a request ends, so it also
// reaches streams that are already open.
void RawUpstream::Answer(const std::string& path, RawReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[path] = std::move(reply);
}

// Replies queue per path and are taken in the order in which streams open, ahead of any standing
// answer.
void RawUpstream::AnswerOnce(const std::string& path, RawReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  once_[path].push_back(std::move(reply));
}

// Applies to streams that open after this call; a stream already open keeps getting its window
// back.
void RawUpstream::WithholdWindow(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  withheld_.insert(path);
}

void RawUpstream::ReturnWindow(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  withheld_.erase(path);
  for (const auto& connection : connections_) {
    // Only the call that turns the flag on writes a byte, so repeated calls before the connection
    // looks again do not pile up wake-ups.
    if (!connection->window_returned.exchange(true)) {
      const char wake = 'w';
      (void)!write(connection->wake[1], &wake, 1);
    }
  }
}

std::vector<RawStream> RawUpstream::streams() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_;
}

// The condition runs with mu_ held, so it must judge the list it is given; calling streams() from
// it would deadlock.
bool RawUpstream::WaitFor(
    const std::function<bool(const std::vector<RawStream>&)>& condition,
    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return condition(streams_); });
}

void RawUpstream::CutConnections(bool reset) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& connection : connections_) {
    int expected = 0;
    // The first request on a connection wins: after a reset has set 2, a later close finds a
    // non-zero value, changes nothing and writes no byte.
    if (connection->cut.compare_exchange_strong(expected, reset ? 2 : 1)) {
      const char cut = 'c';
      (void)!write(connection->wake[1], &cut, 1);
    }
  }
}

void RawUpstream::GoAwayConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& connection : connections_) {
    int expected = 0;
    if (connection->cut.compare_exchange_strong(expected, 3)) {
      const char cut = 'g';
      (void)!write(connection->wake[1], &cut, 1);
    }
  }
}

bool RawUpstream::WaitForConnectionsClosed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Also true at once when no connection was ever accepted, so a test must first know that one
  // was.
  return changed_.wait_for(lock, timeout, [this] { return serving_ == 0; });
}

// Later connections are accepted at TCP level and then held without a thread, so a client's TLS
// handshake gets no reply. Connections being served go on.
void RawUpstream::StallNewConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  stall_ = true;
}

bool RawUpstream::WaitForStalled(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [this] { return !stalled_.empty(); });
}

void RawUpstream::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // After EINTR both revents are still the zeros set above, so the loop simply polls again.
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int fd =
        accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stall_) {
        stalled_.push_back(fd);
        changed_.notify_all();
        continue;
      }
    }
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    if (pipe2(connection->wake, O_CLOEXEC | O_NONBLOCK) != 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    connections_.push_back(connection);
    // Counted before its thread exists, and under the lock the thread needs to count down, so a
    // waiter cannot see a started connection as closed.
    ++serving_;
    servers_.emplace_back([this, connection] {
      Serve(connection);
      std::lock_guard<std::mutex> served(mu_);
      --serving_;
      changed_.notify_all();
    });
  }
}

void RawUpstream::Serve(const std::shared_ptr<Connection>& connection) {
  const int fd = connection->fd;
  enum class Event { kReady, kCut, kStop };
  // Waits for `events` on the socket, or for a cut or the end of the server.
  const auto wait = [&](short events) {
    while (true) {
      pollfd fds[3] = {{fd, events, 0},
                       {connection->wake[0], POLLIN, 0},
                       {stop_pipe_[0], POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return Event::kStop;
      }
      // The order is a priority: stop before cut before socket data. A client that keeps sending
      // cannot hold off a cut.
      if (fds[2].revents != 0) return Event::kStop;
      if (fds[1].revents != 0) return Event::kCut;
      if (fds[0].revents != 0) return Event::kReady;
    }
  };
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
  SSL_set_fd(ssl, fd);
  // Retries `operation` until it succeeds; false on failure, cut or stop.
  const auto retry = [&](const std::function<int()>& operation) {
    while (true) {
      const int result = operation();
      if (result > 0) return true;
      const int error = SSL_get_error(ssl, result);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        return false;
      }
      if (wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT) !=
          Event::kReady) {
        return false;
      }
    }
  };
  const auto send = [&](std::string_view bytes) {
    // Nothing to send counts as success, since SSL_write() is not meant for zero bytes and a
    // returned window may produce no frames. A retry passes the same pointer and length, as
    // OpenSSL requires after a partial write.
    return bytes.empty() || retry([&] {
             return SSL_write(ssl, bytes.data(),
                              static_cast<int>(bytes.size()));
           });
  };

  std::string in;
  bool have_preface = false;
  // HPACK state carries over from one header block to the next, so a connection needs a single
  // decoder that sees every block in order.
  http2::HeaderDecoder decoder;
  std::map<uint32_t, size_t> stream_index;  // stream id -> index in streams_
  // One-time answers, taken when their stream opened.
  std::map<uint32_t, RawReply> taken;
  // Streams that get no window back, with the bytes of DATA they took.
  std::map<uint32_t, uint32_t> withheld;
  // After a GOAWAY: nothing more is answered, only read until the peer
  // closes, so that the GOAWAY is not lost to a reset of unread data.
  bool draining = false;
  // A cut has been asked for: a PING went out, after which nothing more is
  // sent or answered; the connection is cut once its ACK is back. The ACK
  // shows that the client has read every byte sent before the cut. A reset
  // that arrives behind bytes still unread can go unnoticed: gRPC's TCP
  // endpoint reads them, the kernel's read hint says nothing is left, and it
  // waits for readiness that a dead socket never signals again, until it
  // next writes. The test is of a reset under a held call, not of that race.
  bool cutting = false;
  const std::string cut_ping(8, 'c');
  std::string block;
  uint32_t block_stream = 0;
  bool block_ends_stream = false;

  // Answers stream `id` once its request has ended.
  const auto answer = [&](uint32_t id) {
    RawReply reply = RawReply::Grpc({""});
    {
      std::lock_guard<std::mutex> lock(mu_);
      RawStream& stream = streams_[stream_index[id]];
      stream.ended = true;
      // The one-time reply reserved at opening comes first, then the path's standing answer, then
      // the default of one empty message.
      if (auto it = taken.find(id); it != taken.end()) {
        reply = std::move(it->second);
        taken.erase(it);
      } else if (auto it = answers_.find(stream.path); it != answers_.end()) {
        reply = it->second;
      }
    }
    changed_.notify_all();
    if (reply.head.empty()) return true;  // Nothing(): left unanswered
    std::string out = http2::EncodeFrame(
        http2::kHeaders,
        http2::kEndHeaders | (reply.head_ends_stream ? http2::kEndStream : 0),
        id, http2::EncodeHeaderBlock(reply.head));
    if (!reply.head_ends_stream) {
      // END_STREAM goes on exactly one frame, or on none for an open reply. Grpc({"a"}) gives
      // HEADERS, DATA, then HEADERS with the flag; Http(503, "text/plain", "busy") gives HEADERS,
      // then DATA with the flag; Open({"a"}) gives HEADERS and DATA without it.
      for (size_t i = 0; i < reply.data.size(); ++i) {
        const bool last_data = i + 1 == reply.data.size();
        const bool ends =
            last_data && reply.trailers.has_value() && reply.trailers->empty();
        out += http2::EncodeFrame(http2::kData, ends ? http2::kEndStream : 0,
                                  id, reply.data[i]);
      }
      if (reply.trailers.has_value() && !reply.trailers->empty()) {
        out += http2::EncodeFrame(http2::kHeaders,
                                  http2::kEndHeaders | http2::kEndStream, id,
                                  http2::EncodeHeaderBlock(*reply.trailers));
      } else if (reply.trailers.has_value() && reply.data.empty()) {
        out += http2::EncodeFrame(http2::kData, http2::kEndStream, id, "");
      }
    }
    return send(out);
  };

  // Refuses stream `id` unprocessed and ends the connection.
  const auto go_away = [&](uint32_t id) {
    // Last-Stream-ID below `id`, error NO_ERROR: `id` was never processed.
    const uint32_t last = id > 2 ? id - 2 : 0;
    draining = true;
    const bool sent = send(http2::EncodeFrame(
        http2::kGoAway, 0, 0, BigEndian32(last) + BigEndian32(0)));
    // Only the sending side closes, so the peer sees the end after the GOAWAY while the loop keeps
    // reading until the peer closes.
    shutdown(fd, SHUT_WR);
    return sent;
  };

  const auto headers_done = [&]() {
    http2::Fields fields;
    // Request trailers are decoded too, though their fields are dropped, because skipping a block
    // would put the HPACK state out of step.
    decoder.Decode(block, &fields);
    // A block on a known stream is its trailers: no new record is made, and only its END_STREAM
    // flag counts.
    if (stream_index.count(block_stream) == 0) {
      RawStream stream;
      stream.path = http2::FieldValue(fields, ":path").value_or("");
      stream.headers = std::move(fields);
      std::optional<RawReply> once;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Taking the reply now rather than when the request ends gives overlapping calls their
        // replies in opening order, whichever finishes first.
        if (auto it = once_.find(stream.path);
            it != once_.end() && !it->second.empty()) {
          once = std::move(it->second.front());
          it->second.pop_front();
        }
        if (withheld_.count(stream.path) != 0) withheld[block_stream] = 0;
        stream_index[block_stream] = streams_.size();
        streams_.push_back(std::move(stream));
      }
      changed_.notify_all();
      if (once.has_value() && once->go_away) return go_away(block_stream);
      if (once.has_value()) taken[block_stream] = *std::move(once);
    }
    return !block_ends_stream || answer(block_stream);
  };

  // Returns whether to go on serving. False means a failed send or an expected end, such as the
  // ACK of the cut's PING or the client's GOAWAY.
  const auto handle = [&](const http2::Frame& frame) {
    if (cutting) {
      return frame.type != http2::kPing || (frame.flags & http2::kAck) == 0 ||
             frame.payload != cut_ping;
    }
    if (draining) return frame.type != http2::kGoAway;
    switch (frame.type) {
      case http2::kSettings:
        if ((frame.flags & http2::kAck) != 0) return true;
        return send(http2::EncodeFrame(http2::kSettings, http2::kAck, 0, ""));
      case http2::kPing:
        if ((frame.flags & http2::kAck) != 0) return true;
        return send(
            http2::EncodeFrame(http2::kPing, http2::kAck, 0, frame.payload));
      case http2::kHeaders:
        block = http2::HeaderBlockOf(frame);
        block_stream = frame.stream;
        block_ends_stream = (frame.flags & http2::kEndStream) != 0;
        return (frame.flags & http2::kEndHeaders) == 0 || headers_done();
      case http2::kContinuation:
        block += frame.payload;
        return (frame.flags & http2::kEndHeaders) == 0 || headers_done();
      case http2::kData: {
        if (!frame.payload.empty()) {
          // Give back what the data took, so large requests keep flowing.
          const std::string increment =
              BigEndian32(static_cast<uint32_t>(frame.payload.size()));
          // The connection's window is returned even for a withheld stream, so other streams keep
          // flowing. 1000 bytes on stream 3 normally give 1000 back to streams 0 and 3; when
          // withheld, only stream 0 gets them and 1000 is noted for later.
          std::string updates =
              http2::EncodeFrame(http2::kWindowUpdate, 0, 0, increment);
          if (auto it = withheld.find(frame.stream); it != withheld.end()) {
            it->second += static_cast<uint32_t>(frame.payload.size());
          } else {
            updates += http2::EncodeFrame(http2::kWindowUpdate, 0, frame.stream,
                                          increment);
          }
          if (!send(updates)) return false;
        }
        if (stream_index.count(frame.stream) != 0) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            // gRPC clients never pad their data.
            streams_[stream_index[frame.stream]].body += frame.payload;
          }
          changed_.notify_all();
        }
        if ((frame.flags & http2::kEndStream) != 0 &&
            stream_index.count(frame.stream) != 0) {
          return answer(frame.stream);
        }
        return true;
      }
      case http2::kRstStream:
        if (stream_index.count(frame.stream) != 0) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            streams_[stream_index[frame.stream]].reset_by_client = true;
          }
          changed_.notify_all();
        }
        return true;
      case http2::kGoAway:
        return false;
      // WINDOW_UPDATE lands here too: replies are sent without counting the client's window, so
      // they must fit in it.
      default:
        return true;
    }
  };

  // The empty SETTINGS keeps HTTP/2's defaults, so a stream whose window is withheld can take
  // 65535 bytes before the client must stop.
  bool serving = retry([&] { return SSL_accept(ssl); }) &&
                 send(http2::EncodeFrame(http2::kSettings, 0, 0, ""));
  while (serving) {
    // Bytes OpenSSL has already decrypted no longer make the socket readable, so polling with some
    // pending could wait for ever.
    if (SSL_pending(ssl) == 0) {
      const Event event = wait(POLLIN);
      // Window returns share the wake pipe with cuts and are handled first. If both were asked
      // for, the pipe holds two bytes; one is read here, and the other wakes the next round for
      // the cut.
      if (event == Event::kCut && connection->window_returned.exchange(false)) {
        char woken;
        (void)!read(connection->wake[0], &woken, 1);
        std::string updates;
        {
          std::lock_guard<std::mutex> lock(mu_);
          for (auto it = withheld.begin(); it != withheld.end();) {
            const std::string& path = streams_[stream_index[it->first]].path;
            if (withheld_.count(path) != 0) {
              ++it;
              continue;
            }
            // HTTP/2 forbids a window increment of zero, so a stream that took no data just leaves
            // the map and gets normal updates from then on.
            if (it->second > 0) {
              updates += http2::EncodeFrame(http2::kWindowUpdate, 0, it->first,
                                            BigEndian32(it->second));
            }
            it = withheld.erase(it);
          }
        }
        serving = send(updates);
        continue;
      }
      if (event == Event::kCut && !draining) {
        char woken;
        (void)!read(connection->wake[0], &woken, 1);
        if (connection->cut.load() == 3) {
          // Last-Stream-ID 0: no stream opened from now on is processed.
          serving = send(http2::EncodeFrame(http2::kGoAway, 0, 0,
                                            BigEndian32(0) + BigEndian32(0)));
          draining = true;
        } else {
          // The loop goes on after this PING, and handle() ends it when the ACK arrives.
          serving = send(http2::EncodeFrame(http2::kPing, 0, 0, cut_ping));
          cutting = true;
        }
        continue;
      }
      // Reached with kStop, or with a cut while draining, which ends the connection without a
      // PING.
      if (event != Event::kReady) break;
    }
    char chunk[16384];
    const int got = SSL_read(ssl, chunk, sizeof chunk);
    if (got <= 0) {
      const int error = SSL_get_error(ssl, got);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        continue;
      }
      break;
    }
    in.append(chunk, static_cast<size_t>(got));
    if (!have_preface) {
      // The preface can arrive in pieces; it stays in `in` until whole, and frames that came
      // behind it are kept.
      if (in.size() < http2::kPreface.size()) continue;
      if (in.compare(0, http2::kPreface.size(), http2::kPreface) != 0) break;
      in.erase(0, http2::kPreface.size());
      have_preface = true;
    }
    // One read can bring several frames or part of one. An incomplete frame stays in `in` for the
    // next read to finish.
    while (serving) {
      std::optional<http2::Frame> frame = http2::TakeFrame(in);
      if (!frame.has_value()) break;
      serving = handle(*frame);
    }
  }
  // A cut is made once its PING is answered, or at once when it came while
  // a send waited or the connection was draining.
  if (const int cut = connection->cut.load(); cut == 2) {
    // Lingering switched on with a time of zero makes close() send a reset instead of an orderly
    // end.
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  } else if (cut == 1) {
    shutdown(fd, SHUT_WR);
  }
  // SSL_set_fd() leaves the socket to its owner, so it is closed separately, and that close
  // carries out the reset chosen above.
  SSL_free(ssl);
  CloseIfOpen(connection->fd);
}

}  // namespace tarnwick::test_support
