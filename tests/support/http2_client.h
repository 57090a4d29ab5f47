// HTTP/2 by hand, for what gRPC's own client never sends: frame and HPACK
// helpers, a plain TCP connection with deadlines on every read, and a
// client connection that keeps to flow control.
#ifndef TARNWICK_TESTS_SUPPORT_HTTP2_CLIENT_H_
#define TARNWICK_TESTS_SUPPORT_HTTP2_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/constants.h"

namespace tarnwick::test_support {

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

// The first gRPC message in a DATA payload, or nullopt when `data` holds
// no whole one.
std::optional<std::string> FirstMessage(std::string_view data);

// The request headers of a gRPC call on `path`, plus `extra`.
Fields RequestHeaders(std::string_view path, std::string_view authority,
                      const Fields& extra = {});

}  // namespace http2

// A plain TCP connection to 127.0.0.1 for byte-level exchanges. Every read
// has a deadline. Use from one thread; closed when destroyed.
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
  enum class Read { kData, kClosed, kTimedOut };
  // Reads what has arrived, waiting until `deadline` for something.
  Read ReadSome(std::string& buffer,
                std::chrono::steady_clock::time_point deadline);

  int fd_;
  bool closed_ = false;
};

// An HTTP/2 client connection without TLS, written by hand: for what gRPC's
// own client never sends. It answers SETTINGS and PING, keeps to the peer's
// flow-control windows and gives the peer a window of 16 MiB, so that the
// peer never waits for it. Every read has a deadline. Use from one thread.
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
  // connection ends, the peer ends or resets the stream while the windows
  // are shut, or they stay shut past the wait limit.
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

}  // namespace tarnwick::test_support

#endif  // TARNWICK_TESTS_SUPPORT_HTTP2_CLIENT_H_
