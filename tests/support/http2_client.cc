/*
 * Speaks HTTP/2 over a plain loopback TCP socket, byte by byte, so that a test controls and sees
 * the exact frames. The http2 functions turn fields and payloads into bytes and back,
 * RawConnection moves bytes with deadlines, and Http2Client joins the two. Incoming frames go
 * through Http2Client::ReadFrame, which updates flow-control windows, answers SETTINGS and PING,
 * and files the rest under its stream; nothing is read in the background, so this happens only
 * while SendData, ReadStream or Ping waits. HPACK state belongs to the connection, so header
 * blocks must be decoded in arrival order.
 */
#include "support/http2_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "support/sockets.h"

namespace tarnwick::test_support {

namespace http2 {
namespace {

// The static table of HPACK, indices 1 to 61.
constexpr std::array<std::pair<std::string_view, std::string_view>, 61>
    kStaticTable = {{
        {":authority", ""},
        {":method", "GET"},
        {":method", "POST"},
        {":path", "/"},
        {":path", "/index.html"},
        {":scheme", "http"},
        {":scheme", "https"},
        {":status", "200"},
        {":status", "204"},
        {":status", "206"},
        {":status", "304"},
        {":status", "400"},
        {":status", "404"},
        {":status", "500"},
        {"accept-charset", ""},
        {"accept-encoding", "gzip, deflate"},
        {"accept-language", ""},
        {"accept-ranges", ""},
        {"accept", ""},
        {"access-control-allow-origin", ""},
        {"age", ""},
        {"allow", ""},
        {"authorization", ""},
        {"cache-control", ""},
        {"content-disposition", ""},
        {"content-encoding", ""},
        {"content-language", ""},
        {"content-length", ""},
        {"content-location", ""},
        {"content-range", ""},
        {"content-type", ""},
        {"cookie", ""},
        {"date", ""},
        {"etag", ""},
        {"expect", ""},
        {"expires", ""},
        {"from", ""},
        {"host", ""},
        {"if-match", ""},
        {"if-modified-since", ""},
        {"if-none-match", ""},
        {"if-range", ""},
        {"if-unmodified-since", ""},
        {"last-modified", ""},
        {"link", ""},
        {"location", ""},
        {"max-forwards", ""},
        {"proxy-authenticate", ""},
        {"proxy-authorization", ""},
        {"range", ""},
        {"referer", ""},
        {"refresh", ""},
        {"retry-after", ""},
        {"server", ""},
        {"set-cookie", ""},
        {"strict-transport-security", ""},
        {"transfer-encoding", ""},
        {"user-agent", ""},
        {"vary", ""},
        {"via", ""},
        {"www-authenticate", ""},
    }};

// An HPACK integer with an `prefix_bits` prefix whose upper bits are `high`.
void AppendInteger(uint64_t value, int prefix_bits, uint8_t high,
                   std::string& out) {
  // A value below the limit fits in the prefix. Otherwise the prefix is all ones and the remainder
  // follows in groups of 7 bits, lowest first, with the top bit set on all but the last. With a
  // 7-bit prefix, 300 gives 0x7f, then 173 as 0xad and 0x01.
  const uint64_t limit = (uint64_t{1} << prefix_bits) - 1;
  if (value < limit) {
    out += static_cast<char>(high | value);
    return;
  }
  out += static_cast<char>(high | limit);
  value -= limit;
  while (value >= 128) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// The zero high bits leave the Huffman flag clear, so the text goes out as plain octets.
void AppendString(std::string_view text, std::string& out) {
  AppendInteger(text.size(), 7, 0, out);
  out.append(text);
}

// Reverses AppendInteger and consumes what it reads: 0x7f 0xad 0x01 gives 127 + 45 + 128 = 300.
// Returns false when the input ends early or when eight continuation bytes have passed without a
// last one, a bound that keeps the sum within 64 bits. On failure `in` may already have advanced.
bool ReadInteger(std::string_view& in, int prefix_bits, uint64_t* value) {
  if (in.empty()) return false;
  const uint64_t limit = (uint64_t{1} << prefix_bits) - 1;
  *value = static_cast<uint8_t>(in[0]) & limit;
  in.remove_prefix(1);
  if (*value < limit) return true;
  for (int shift = 0; shift < 56; shift += 7) {
    if (in.empty()) return false;
    const uint8_t byte = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    *value += uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Huffman text is not decoded; a fixed marker takes its place. Its bytes are still skipped by
// their encoded length, so the fields after it parse correctly.
bool ReadString(std::string_view& in, std::string* text) {
  if (in.empty()) return false;
  const bool huffman = (static_cast<uint8_t>(in[0]) & 0x80) != 0;
  uint64_t length = 0;
  if (!ReadInteger(in, 7, &length) || length > in.size()) return false;
  *text = huffman ? "<huffman>" : std::string(in.substr(0, length));
  in.remove_prefix(length);
  return true;
}

}  // namespace

// Writes the 9-byte frame header, with a 24-bit length and a 32-bit stream number in big-endian
// order, then the payload. The payload must be shorter than 2^24 bytes, since higher bits of the
// length are dropped, and the caller keeps to the peer's frame limit.
std::string EncodeFrame(uint8_t type, uint8_t flags, uint32_t stream,
                        std::string_view payload) {
  std::string frame;
  const size_t size = payload.size();
  frame += static_cast<char>((size >> 16) & 0xff);
  frame += static_cast<char>((size >> 8) & 0xff);
  frame += static_cast<char>(size & 0xff);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame += static_cast<char>((stream >> shift) & 0xff);
  }
  frame.append(payload);
  return frame;
}

// Leaves the buffer untouched until a whole frame is there, so callers can append more bytes and
// try again. A PING with its 8-byte payload needs 17 bytes; anything behind them stays for the
// next call.
std::optional<Frame> TakeFrame(std::string& buffer) {
  if (buffer.size() < 9) return std::nullopt;
  const size_t size = (size_t{static_cast<uint8_t>(buffer[0])} << 16) |
                      (size_t{static_cast<uint8_t>(buffer[1])} << 8) |
                      static_cast<uint8_t>(buffer[2]);
  if (buffer.size() < 9 + size) return std::nullopt;
  Frame frame;
  frame.type = static_cast<uint8_t>(buffer[3]);
  frame.flags = static_cast<uint8_t>(buffer[4]);
  // The top bit of the stream number is reserved in HTTP/2 and is masked off.
  frame.stream =
      ReadBigEndian32(std::string_view(buffer).substr(5, 4)) & 0x7fffffff;
  frame.payload = buffer.substr(9, size);
  buffer.erase(0, 9 + size);
  return frame;
}

// No field enters the peer's dynamic table, so an encoded block depends on no earlier one and
// needs no encoder state here.
std::string EncodeHeaderBlock(const Fields& fields) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block += '\x10';  // never indexed, new name
    AppendString(name, block);
    AppendString(value, block);
  }
  return block;
}

// Strips padding and priority data in wire order: the pad length byte, five priority bytes, and
// the padding at the end. The limits on each cut matter because removing more than a string_view
// holds is undefined. The result points into `frame.payload` and must not outlive the frame.
std::string_view HeaderBlockOf(const Frame& frame) {
  std::string_view block = frame.payload;
  size_t padding = 0;
  if ((frame.flags & kPadded) != 0 && !block.empty()) {
    padding = static_cast<uint8_t>(block[0]);
    block.remove_prefix(1);
  }
  if ((frame.flags & kPriorityFlag) != 0) {
    block.remove_prefix(std::min<size_t>(5, block.size()));
  }
  block.remove_suffix(std::min(padding, block.size()));
  return block;
}

// Appends the decoded fields to `fields` and keeps the dynamic table for later blocks; skipping a
// block would shift the indices the peer uses next. Returns false at the first malformed field,
// with the fields before it already appended.
bool HeaderDecoder::Decode(std::string_view block, Fields* fields) {
  while (!block.empty()) {
    const uint8_t first = static_cast<uint8_t>(block[0]);
    if ((first & 0x80) != 0) {  // indexed field
      uint64_t index = 0;
      std::pair<std::string, std::string> field;
      if (!ReadInteger(block, 7, &index) || !Lookup(index, &field)) {
        return false;
      }
      fields->push_back(std::move(field));
      continue;
    }
    if ((first & 0xe0) == 0x20) {  // dynamic table size update
      uint64_t size = 0;
      if (!ReadInteger(block, 5, &size)) return false;
      max_size_ = size;
      Insert({});  // evicts down to the new size; inserts nothing
      continue;
    }
    // The pattern 01 marks a literal that also enters the dynamic table and has a 6-bit name
    // index. What remains, 0000 and 0001, has a 4-bit index and leaves the table alone.
    const bool indexing = (first & 0xc0) == 0x40;
    uint64_t name_index = 0;
    if (!ReadInteger(block, indexing ? 6 : 4, &name_index)) return false;
    std::pair<std::string, std::string> field;
    if (name_index == 0) {
      if (!ReadString(block, &field.first)) return false;
    } else {
      // Just the name is taken from the table entry; the value follows in the block as a string.
      std::pair<std::string, std::string> named;
      if (!Lookup(name_index, &named)) return false;
      field.first = std::move(named.first);
    }
    if (!ReadString(block, &field.second)) return false;
    // Insert gets a copy, because the field is still needed for the result.
    if (indexing) Insert(field);
    fields->push_back(std::move(field));
  }
  return true;
}

// Indices 1 to 61 name the static table, and the dynamic one follows with its newest entry first:
// 62 gives dynamic_[0]. Index 0 and indices past the end fail.
bool HeaderDecoder::Lookup(uint64_t index,
                           std::pair<std::string, std::string>* field) {
  if (index == 0) return false;
  if (index <= kStaticTable.size()) {
    field->first = kStaticTable[index - 1].first;
    field->second = kStaticTable[index - 1].second;
    return true;
  }
  const uint64_t dynamic_index = index - kStaticTable.size() - 1;
  if (dynamic_index >= dynamic_.size()) return false;
  *field = dynamic_[dynamic_index];
  return true;
}

// New entries go to the front and eviction takes the oldest from the back. An entry larger than
// max_size_ therefore empties the table, itself included, as HPACK prescribes.
void HeaderDecoder::Insert(std::pair<std::string, std::string> field) {
  const bool empty = field.first.empty() && field.second.empty();
  // HPACK charges 32 bytes on top of the text, so "te" with "trailers" costs 42. The sum is taken
  // before the move below empties the field.
  const size_t entry = field.first.size() + field.second.size() + 32;
  if (!empty) {
    dynamic_.insert(dynamic_.begin(), std::move(field));
    size_ += entry;
  }
  while (size_ > max_size_ && !dynamic_.empty()) {
    size_ -= dynamic_.back().first.size() + dynamic_.back().second.size() + 32;
    dynamic_.pop_back();
  }
}

// Returns the first match when a name repeats. The comparison is case-sensitive, and HTTP/2 sends
// names in lower case.
std::optional<std::string> FieldValue(const Fields& fields,
                                      std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Puts the gRPC prefix, a zero "not compressed" byte and a big-endian length, before the message.
// `declared` replaces the true length: 100 for a 5-byte message leaves the receiver waiting for 95
// more bytes.
std::string GrpcFrame(std::string_view message,
                      std::optional<uint32_t> declared) {
  const uint32_t length =
      declared.value_or(static_cast<uint32_t>(message.size()));
  return std::string(1, '\0') + BigEndian32(length) + std::string(message);
}

// Skips the compression flag and returns null until the whole message has arrived. A zero-length
// message gives an empty string, not null; messages after the first are ignored.
std::optional<std::string> FirstMessage(std::string_view data) {
  if (data.size() < 5) return std::nullopt;
  const size_t length = ReadBigEndian32(data.substr(1, 4));
  if (data.size() < 5 + length) return std::nullopt;
  return std::string(data.substr(5, length));
}

// Pseudo-header fields must precede regular ones, so `extra` goes at the end. It adds fields and
// replaces none: a name already present is sent twice.
Fields RequestHeaders(std::string_view path, std::string_view authority,
                      const Fields& extra) {
  Fields fields = {{":method", "POST"},
                   {":scheme", "http"},
                   {":path", std::string(path)},
                   {":authority", std::string(authority)},
                   {"content-type", "application/grpc"},
                   {"te", "trailers"}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return fields;
}

}  // namespace http2

// ---------------------------------------------------------------------------
// RawConnection.

std::unique_ptr<RawConnection> RawConnection::Open(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return nullptr;
  }
  const sockaddr_in address = Loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address),
              sizeof address) != 0) {
    ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<RawConnection>(new RawConnection(fd));
}

RawConnection::~RawConnection() { CloseIfOpen(fd_); }

// A send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into a false return instead of a SIGPIPE that would end the test process. The socket
// blocks, so this waits while the peer does not read.
bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

RawConnection::Read RawConnection::ReadSome(
    std::string& buffer, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Read::kTimedOut;
    pollfd ready{fd_, POLLIN, 0};
    // The milliseconds were rounded down, so one is added to reach the deadline: 2.7 ms left
    // counts as 2 and polls for 3.
    const int polled = poll(&ready, 1, static_cast<int>(left.count()) + 1);
    if (polled <= 0) continue;  // interrupted or timed out: checked above
    char chunk[16384];
    const ssize_t got = read(fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // End of stream and read errors such as a reset both count as closed. ReadStream later uses
    // `closed_` to tell this from a timeout.
    if (got <= 0) {
      closed_ = true;
      return Read::kClosed;
    }
    buffer.append(chunk, static_cast<size_t>(got));
    return Read::kData;
  }
}

// Tests `done` before reading, so bytes already buffered can satisfy it without any wait. The
// timeout covers the whole call, not a single read, and what arrived before a failure stays in the
// buffer.
bool RawConnection::ReadUntil(
    std::string& buffer, const std::function<bool(const std::string&)>& done,
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(buffer)) {
    if (ReadSome(buffer, deadline) != Read::kData) return false;
  }
  return true;
}

bool RawConnection::ReadUntilClosed(std::string& buffer,
                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    switch (ReadSome(buffer, deadline)) {
      case Read::kData:
        break;
      case Read::kClosed:
        return true;
      case Read::kTimedOut:
        return false;
    }
  }
}

void RawConnection::Close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // Lingering for zero seconds makes close drop unsent data and send a TCP reset instead of the
    // orderly FIN.
    const linger abort{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  CloseIfOpen(fd_);
}

// ---------------------------------------------------------------------------
// Http2Client.

// The window this client gives the peer, for the connection and each stream.
constexpr uint32_t kOwnWindow = 16 << 20;

std::unique_ptr<Http2Client> Http2Client::Open(int port) {
  auto connection = RawConnection::Open(port);
  if (connection == nullptr) return nullptr;
  std::unique_ptr<Http2Client> client(new Http2Client(std::move(connection)));
  // SETTINGS_INITIAL_WINDOW_SIZE (4), and the connection's window to match.
  const std::string settings =
      std::string("\0\x04", 2) + BigEndian32(kOwnWindow);
  // The preface has to come first, directly followed by SETTINGS. That setting affects stream
  // windows alone; the connection's starts at 65535 and grows just through WINDOW_UPDATE, so the
  // difference is sent. The server's own SETTINGS are handled later, by the first ReadFrame that
  // meets them.
  client->Send(std::string(http2::kPreface) +
               http2::EncodeFrame(http2::kSettings, 0, 0, settings) +
               http2::EncodeFrame(http2::kWindowUpdate, 0, 0,
                                  BigEndian32(kOwnWindow - 65535)));
  return client;
}

// Sends the headers without END_STREAM, so the request stays open until SendData is called with
// `end`. The caller picks the stream number, which HTTP/2 wants odd and rising for a client. The
// send window starts from the peer's latest setting.
bool Http2Client::StartCall(uint32_t stream, std::string_view path,
                            const http2::Fields& extra) {
  stream_windows_[stream] = initial_stream_window_;
  return Send(http2::EncodeFrame(http2::kHeaders, http2::kEndHeaders, stream,
                                 http2::EncodeHeaderBlock(http2::RequestHeaders(
                                     path, "127.0.0.1", extra))));
}

// Splits the body by the smallest of the two windows and the peer's frame limit. With both windows
// at 65535 and a limit of 16384, a body of 100000 bytes goes out as three full frames and one of
// 16383, then waits. The loop runs at least once, so an empty body with `end` still sends the
// closing frame.
bool Http2Client::SendData(uint32_t stream, std::string_view body, bool end) {
  do {
    int64_t& stream_window = stream_windows_[stream];
    const int64_t open = std::min<int64_t>(
        {connection_window_, stream_window, static_cast<int64_t>(max_frame_)});
    // Reading is what lets a WINDOW_UPDATE or a SETTINGS frame open the window again. An empty
    // body passes even when the window is zero or negative, since an empty DATA frame uses none of
    // it.
    if (open <= 0 && !body.empty()) {
      // A stream the peer has ended or reset gets no window any more.
      const StreamOutcome& outcome = outcomes_[stream];
      if (outcome.ended || outcome.reset) return false;
      http2::Frame frame;
      if (!ReadFrame(&frame)) return false;
      continue;
    }
    const size_t size = std::min(body.size(), static_cast<size_t>(open));
    const bool last = size == body.size();
    if (!Send(http2::EncodeFrame(http2::kData,
                                 last && end ? http2::kEndStream : 0, stream,
                                 body.substr(0, size)))) {
      return false;
    }
    connection_window_ -= static_cast<int64_t>(size);
    stream_window -= static_cast<int64_t>(size);
    body.remove_prefix(size);
    if (last) return true;
  } while (true);
}

// Reads until the stream has ended, was reset or holds `data_bytes` bytes counted from its start,
// not from this call; zero returns at once. Frames of other streams met on the way are kept in
// their own outcomes for later calls.
Http2Client::StreamOutcome Http2Client::ReadStream(uint32_t stream,
                                                   size_t data_bytes) {
  while (true) {
    StreamOutcome& outcome = outcomes_[stream];
    outcome.goaway = goaway_;
    if (outcome.ended || outcome.reset || outcome.data.size() >= data_bytes) {
      return outcome;
    }
    http2::Frame frame;
    if (!ReadFrame(&frame)) {
      StreamOutcome& now = outcomes_[stream];
      now.goaway = goaway_;
      // ReadFrame fails only when the connection closed or time ran out, so whatever is not closed
      // is a timeout.
      now.closed = connection_->closed();
      now.timed_out = !now.closed;
      return now;
    }
  }
}

// The payload must be exactly 8 bytes, as HTTP/2 fixes the size of a PING. Comparing it tells this
// answer from another; frames that arrive before it take effect as usual.
bool Http2Client::Ping() {
  const std::string payload = "tarnwick";
  if (!Send(http2::EncodeFrame(http2::kPing, 0, 0, payload))) return false;
  http2::Frame frame;
  while (ReadFrame(&frame)) {
    if (frame.type == http2::kPing && (frame.flags & http2::kAck) != 0 &&
        frame.payload == payload) {
      return true;
    }
  }
  return false;
}

// Takes one frame, from the buffer if it is complete there, and applies it to the client's state
// before handing it to the caller. Returns false when no whole frame arrives.
bool Http2Client::ReadFrame(http2::Frame* frame) {
  std::optional<http2::Frame> got = http2::TakeFrame(in_);
  if (!got.has_value()) {
    // This is the same completeness test as in TakeFrame, so the second TakeFrame below is sure to
    // yield a frame.
    const bool whole = connection_->ReadUntil(in_, [](const std::string& in) {
      if (in.size() < 9) return false;
      const size_t size = (size_t{static_cast<uint8_t>(in[0])} << 16) |
                          (size_t{static_cast<uint8_t>(in[1])} << 8) |
                          static_cast<uint8_t>(in[2]);
      return in.size() >= 9 + size;
    });
    if (!whole) return false;
    got = http2::TakeFrame(in_);
  }
  *frame = std::move(*got);
  // Runs once a header block is complete. The first block of a stream becomes its head, and one
  // after a head or data becomes the trailers; a response made of a single block thus has its
  // grpc-status in `head`. Blocks of streams nobody waits for are decoded too, to keep the shared
  // table in step.
  const auto end_block = [this]() {
    http2::Fields fields;
    decoder_.Decode(block_, &fields);
    StreamOutcome& outcome = outcomes_[block_stream_];
    (outcome.head.empty() && outcome.data.empty() ? outcome.head
                                                  : outcome.trailers) = fields;
    if (block_ends_stream_) outcome.ended = true;
  };
  switch (frame->type) {
    case http2::kSettings:
      if ((frame->flags & http2::kAck) == 0) {
        for (size_t at = 0; at + 6 <= frame->payload.size(); at += 6) {
          const uint16_t id = static_cast<uint16_t>(
              (static_cast<uint8_t>(frame->payload[at]) << 8) |
              static_cast<uint8_t>(frame->payload[at + 1]));
          const int64_t value = ReadBigEndian32(
              std::string_view(frame->payload).substr(at + 2, 4));
          if (id == 0x4) {
            // A new initial window shifts open streams by the difference, not to the value. After
            // 60000 of 65535 bytes are sent, a change to 1000 turns 5535 into -59000, and SendData
            // waits until updates make it positive.
            for (auto& [stream, window] : stream_windows_) {
              window += value - initial_stream_window_;
            }
            initial_stream_window_ = value;
          } else if (id == 0x5) {
            max_frame_ = static_cast<size_t>(value);
          }
        }
        // The acknowledgement tells the peer that the values are in force, so it follows their
        // use.
        Send(http2::EncodeFrame(http2::kSettings, http2::kAck, 0, ""));
      }
      break;
    case http2::kPing:
      if ((frame->flags & http2::kAck) == 0) {
        Send(http2::EncodeFrame(http2::kPing, http2::kAck, 0, frame->payload));
      }
      break;
    case http2::kWindowUpdate:
      if (frame->payload.size() == 4) {
        const int64_t increment = ReadBigEndian32(frame->payload) & 0x7fffffff;
        (frame->stream == 0 ? connection_window_
                            : stream_windows_[frame->stream]) += increment;
      }
      break;
    case http2::kHeaders:
      // The block is copied into `block_` because CONTINUATION frames may extend it after this
      // frame is gone. END_STREAM is remembered as well, since it appears on HEADERS and not on
      // CONTINUATION.
      block_ = http2::HeaderBlockOf(*frame);
      block_stream_ = frame->stream;
      block_ends_stream_ = (frame->flags & http2::kEndStream) != 0;
      if ((frame->flags & http2::kEndHeaders) != 0) end_block();
      break;
    case http2::kContinuation:
      block_ += frame->payload;
      if ((frame->flags & http2::kEndHeaders) != 0) end_block();
      break;
    case http2::kData: {
      StreamOutcome& outcome = outcomes_[frame->stream];
      outcome.data += frame->payload;
      if ((frame->flags & http2::kEndStream) != 0) outcome.ended = true;
      // Keep the connection's window as wide as it started.
      if (!frame->payload.empty()) {
        // This refills the connection's window alone. The stream's is not renewed, so one response
        // can carry 16 MiB in all.
        Send(http2::EncodeFrame(
            http2::kWindowUpdate, 0, 0,
            BigEndian32(static_cast<uint32_t>(frame->payload.size()))));
      }
      break;
    }
    case http2::kRstStream:
      outcomes_[frame->stream].reset = true;
      break;
    // GOAWAY belongs to the connection and ends no stream here; ReadStream copies the flag into
    // the outcome it returns.
    case http2::kGoAway:
      goaway_ = true;
      break;
    // HTTP/2 requires frames of unknown types to be ignored.
    default:
      break;
  }
  return true;
}

}  // namespace tarnwick::test_support
