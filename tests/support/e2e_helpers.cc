/*
 * Runs the proxy for tests, as a child process or inside the test process, and puts hand-written
 * HTTP/2 peers on both sides of it. Http2Client speaks cleartext frames through RawConnection,
 * while RawUpstream accepts TLS connections and answers finished requests from a table of replies
 * keyed by path. Both use the same frame and header codec and keep one HeaderDecoder per
 * connection, whose table depends on seeing header blocks in order. The functions that start or
 * open something record a test failure and return null, so callers check the result.
 */
#include "support/e2e_helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "proxy/logging.h"
#include "proxy/proxy_service.h"
#include "proxy/startup.h"

// The sanitizer runtimes count their own allocations; glibc's counters do not
// see them. Weak, so that a plain build links without a runtime.
extern "C" size_t __sanitizer_get_current_allocated_bytes()
    __attribute__((weak));

namespace tarnwick::test_support {
namespace {

using std::chrono_literals::operator""ms;

// A log line's timestamp, e.g. 2024-01-31T12:34:56.123456Z; d is a digit.
constexpr std::string_view kTimestampShape = "dddd-dd-ddTdd:dd:dd.ddddddZ";

// Whether `line` begins with a timestamp; stores its time in `*time`.
bool ParseTimestamp(const std::string& line, std::time_t* time) {
  // The length test keeps the indices below in range. Once the shape matches, the parts passed to
  // std::stoi are known to be digits, so it cannot throw.
  if (line.size() < kTimestampShape.size()) return false;
  for (size_t i = 0; i < kTimestampShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kTimestampShape[i] == 'd' ? !digit : line[i] != kTimestampShape[i])
      return false;
  }
  const auto number = [&line](size_t at, size_t length) {
    return std::stoi(line.substr(at, length));
  };
  // The fields count from 1900 and from month 0: 2024-01-31 gives tm_year 124 and tm_mon 0. timegm
  // reads them as UTC whatever TZ says; the fraction is checked but dropped.
  std::tm fields{};
  fields.tm_year = number(0, 4) - 1900;
  fields.tm_mon = number(5, 2) - 1;
  fields.tm_mday = number(8, 2);
  fields.tm_hour = number(11, 2);
  fields.tm_min = number(14, 2);
  fields.tm_sec = number(17, 2);
  *time = timegm(&fields);
  return true;
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Leaves -1 behind, so a second call does nothing and cannot close a number that the kernel has
// handed out again.
void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::string BigEndian32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
  }
  return bytes;
}

// Needs at least four bytes. The cast comes first because a plain char may be signed, and 0xff
// would then widen to -1 and set the upper bits.
uint32_t ReadBigEndian32(std::string_view bytes) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  }
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// The proxy's output.

std::vector<std::string> LogMessages(const std::string& out) {
  static constexpr std::string_view kAfterTimestamp = "  INFO tarnwick: ";
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> messages;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated last line: " << out.substr(start);
      break;
    }
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    std::time_t time = 0;
    if (!ParseTimestamp(line, &time) ||
        line.compare(kTimestampShape.size(), kAfterTimestamp.size(),
                     kAfterTimestamp) != 0) {
      ADD_FAILURE() << "not a log line: \"" << line << "\"";
      // Kept whole, so the list still has one entry for each finished line and stray text shows up
      // in its place.
      messages.push_back(line);
      continue;
    }
    // Wide enough for a slow run, yet it catches local time passed off as UTC: under the TZ that
    // ProxyEnvironment sets, that is 19800 seconds off.
    EXPECT_LT(std::abs(time - now), 300)
        << "the timestamp is not the current UTC time: " << line;
    messages.push_back(
        line.substr(kTimestampShape.size() + kAfterTimestamp.size()));
  }
  return messages;
}

void ExpectNoToken(const ProcessResult& result, std::string_view token) {
  EXPECT_EQ(result.out.find(token), std::string::npos)
      << "the token is on standard output";
  EXPECT_EQ(result.err.find(token), std::string::npos)
      << "the token is on standard error";
}

std::string Output(const ProcessResult& result) {
  return "stdout:\n" + result.out + "stderr:\n" + result.err;
}

// ---------------------------------------------------------------------------
// The binary in a private network namespace.

Workspace::Workspace()
    : certs_(TestCertificates::Generate()),
      ca_file_(dir_.WriteFile("ca.pem", certs_.ca_cert)),
      empty_dir_(dir_.MakeDir("no-certs")) {}

std::unique_ptr<FakeUpstream> Workspace::StartUpstream(int port) const {
  std::string error;
  auto upstream =
      FakeUpstream::Start(certs_.server_cert, certs_.server_key, port, &error);
  EXPECT_NE(upstream, nullptr) << error;
  return upstream;
}

Environment Workspace::ProxyEnvironment(const Environment& extra) const {
  // XYZ-5:30 is a POSIX zone five and a half hours ahead of UTC, so local time in a log is told
  // apart from UTC. SSL_CERT_FILE names the test CA and SSL_CERT_DIR an empty directory, which
  // keeps the system's certificates out.
  Environment env{{"NO_COLOR", "1"},
                  {"TZ", "XYZ-5:30"},
                  {"SSL_CERT_FILE", ca_file_},
                  {"SSL_CERT_DIR", empty_dir_}};
  // Sanitizer builds need their settings in the child too.
  for (const char* name :
       {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  // Comes last, so the caller's values win over the defaults and the sanitizer settings.
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. Nothing holds
// the port after the close, so bind it soon. Returns 0 after a recorded failure.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return 0;
  }
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  } else {
    ADD_FAILURE() << "bind 127.0.0.1:0: " << std::strerror(errno);
  }
  close(fd);
  return port;
}

// With the local subchannel pool each channel has connections of its own; otherwise gRPC may share
// one between channels with equal settings and target. A limit of -1 lifts the cap on message
// size.
std::shared_ptr<grpc::Channel> LocalChannel(int port) {
  grpc::ChannelArguments args;
  // Not the minimum back-off: gRPC takes it as the connect timeout too, and
  // under load a connection can take longer than a short one.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 250);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

// For a line such as `VmRSS:  1234 kB`, 6 skips the label, and atol skips the blanks and stops at
// the unit. Returns -1 when the file or the line is missing, as for a process that has gone.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Picks a port, starts the child with it, waits for its banner, looks for the session id in the
// output so far, then waits until the port accepts a connection. The reader thread starts last, so
// until then this thread alone uses process_. The early returns kill the child and show its
// output.
std::unique_ptr<ProxyBinary> ProxyBinary::Start(const std::string& binary,
                                                const Workspace& workspace,
                                                std::string_view token) {
  std::unique_ptr<ProxyBinary> proxy(new ProxyBinary());
  proxy->port_ = FreeLoopbackPort();
  ProcessOptions options;
  options.path = binary;
  options.arguments = {"--host",  "localhost",
                       "--token", std::string(token),
                       "--port",  std::to_string(proxy->port_)};
  options.environment = workspace.ProxyEnvironment();
  proxy->process_ = Process::Start(options);
  if (!proxy->process_->WaitForStdout(").getOrCreate()\n", kWaitLimit)) {
    ADD_FAILURE() << "the proxy did not announce itself\n"
                  << Output(proxy->process_->Kill());
    return nullptr;
  }
  const std::string& out = proxy->process_->out();
  constexpr std::string_view kSessionLabel = "session_id: ";
  const size_t at = out.find(kSessionLabel);
  if (at != std::string::npos) {
    const size_t begin = at + kSessionLabel.size();
    proxy->session_id_ = out.substr(begin, out.find('\n', begin) - begin);
  }
  if (!LocalChannel(proxy->port_)->WaitForConnected(CallDeadline())) {
    ADD_FAILURE() << "nothing serves port " << proxy->port_ << "\n"
                  << Output(proxy->process_->Kill());
    return nullptr;
  }
  // Read all along: a child blocked on a full pipe would stall every call.
  proxy->reader_ = std::thread([raw = proxy.get()] {
    // The text waited for is not expected to appear, so each call just reads output for one slice.
    // The stop flag is looked at between slices, which keeps StopReading to a wait of roughly 100
    // ms.
    constexpr auto kSlice = 100ms;
    while (!raw->stop_reading_.load()) {
      const auto start = std::chrono::steady_clock::now();
      raw->process_->WaitForStdout("\x01never\x01", kSlice);
      // An early return means the output has ended: nothing more to read.
      if (std::chrono::steady_clock::now() - start < kSlice / 2) break;
    }
  });
  return proxy;
}

// The thread uses process_, so it must be joined before the members go; destroying a joinable
// std::thread would also end the program.
ProxyBinary::~ProxyBinary() { StopReading(); }

void ProxyBinary::StopReading() {
  stop_reading_.store(true);
  if (reader_.joinable()) reader_.join();
}

// The reader has to be gone before Kill, as both use process_ without a lock.
ProcessResult ProxyBinary::Stop() {
  StopReading();
  return process_->Kill();
}

// ---------------------------------------------------------------------------
// The proxy in this process.

CapturedLog& CapturedLog::Get() {
  // Never deleted, because the log callback holds a pointer to it for as long as the process may
  // log.
  static CapturedLog* log = new CapturedLog();  // used until exit
  return *log;
}

CapturedLog::CapturedLog() {
  proxy::PrepareGrpcEnvironment();
  // Held for the process: without it gRPC shuts down and starts again each
  // time a test has destroyed its last gRPC object.
  grpc_init();
  // Lines may arrive on one thread while a test reads them on another, hence mu_. They pile up
  // over all tests in the process.
  proxy::InstallLoggingTo(
      [this](std::string_view line) {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.emplace_back(line);
      },
      /*colour=*/false, "");
}

std::vector<std::string> CapturedLog::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

void CapturedLog::ExpectNoToken(std::string_view token) const {
  for (const std::string& line : Lines()) {
    EXPECT_EQ(line.find(token), std::string::npos) << "token logged";
  }
}

// Capture is installed first, so that lines from the start of the service are caught too.
// ServeLocally gets port 0, and the real port is read back from the server.
std::unique_ptr<InProcessProxy> InProcessProxy::Start(
    const std::string& ca_cert, int upstream_port, std::string token) {
  CapturedLog::Get();
  std::unique_ptr<InProcessProxy> proxy(new InProcessProxy());
  const std::string ca_file = proxy->trust_.WriteFile("ca.pem", ca_cert);
  const std::string empty_dir = proxy->trust_.MakeDir("no-certs");
  proxy::UpstreamOptions upstream;
  upstream.port = static_cast<uint16_t>(upstream_port);
  // Takes the place of getenv: two certificate settings are answered and other names give null, so
  // the test's own environment stays out. The returned pointers last as long as the copy of the
  // function that gave them.
  upstream.env = [ca_file, empty_dir](const char* name) -> const char* {
    if (std::string_view(name) == "SSL_CERT_FILE") return ca_file.c_str();
    if (std::string_view(name) == "SSL_CERT_DIR") return empty_dir.c_str();
    return nullptr;
  };
  auto created = proxy::ProxyService::Create("127.0.0.1", std::move(token),
                                             std::nullopt, upstream);
  if (!created.ok()) {
    ADD_FAILURE() << "ProxyService::Create: " << created.error().Debug();
    return nullptr;
  }
  proxy->service_ = *std::move(created);
  auto served = proxy::ServeLocally(proxy->service_, "127.0.0.1", 0);
  if (!served.ok()) {
    ADD_FAILURE() << "ServeLocally: " << served.error().debug;
    return nullptr;
  }
  proxy->server_ = *std::move(served);
  proxy->port_ = proxy->server_->port();
  return proxy;
}

InProcessProxy::~InProcessProxy() = default;

const std::string& InProcessProxy::session_id() const {
  return service_->session_id();
}

std::unique_ptr<Stub> InProcessProxy::NewStub() const {
  auto channel = LocalChannel(port_);
  EXPECT_TRUE(channel->WaitForConnected(CallDeadline()))
      << "cannot connect to the proxy";
  return spark::connect::SparkConnectService::NewStub(channel);
}

size_t AllocatedBytes() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    return __sanitizer_get_current_allocated_bytes();
  }
  // uordblks counts bytes in use in malloc's arenas, hblkhd those in blocks mapped on their own.
  // Large allocations appear only in the second, so both are needed.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

bool SanitizerBuild() {
  return __sanitizer_get_current_allocated_bytes != nullptr;
}

// ---------------------------------------------------------------------------
// HTTP/2 by hand.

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
  // A value below the prefix's maximum fits into it. Otherwise the prefix is all ones and the rest
  // follows in groups of seven bits, lowest first, with the top bit set on all but the last byte.
  // With 7 bits, 300 gives 0x7f and then 173 as 0xad 0x01; 127 gives 0x7f 0x00.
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

void AppendString(std::string_view text, std::string& out) {
  AppendInteger(text.size(), 7, 0, out);
  out.append(text);
}

// Reverses AppendInteger: 0x7f 0xad 0x01 is 127 + 45 + 128 = 300. Returns false if the input ends
// early or eight further bytes bring no end, which also keeps the sum within 64 bits.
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

bool ReadString(std::string_view& in, std::string* text) {
  if (in.empty()) return false;
  const bool huffman = (static_cast<uint8_t>(in[0]) & 0x80) != 0;
  uint64_t length = 0;
  // Huffman text is not decoded and comes out as a fixed marker, but its bytes are still skipped,
  // so the next field starts at the right place.
  if (!ReadInteger(in, 7, &length) || length > in.size()) return false;
  *text = huffman ? "<huffman>" : std::string(in.substr(0, length));
  in.remove_prefix(length);
  return true;
}

}  // namespace

// A payload of 16384 bytes gets the length bytes 00 40 00. The length has 24 bits, so the payload
// must be shorter than 2^24 bytes.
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

// Until the nine header bytes and the full payload are there, nothing is returned and the buffer
// stays as it is, so callers append what they read and try again.
std::optional<Frame> TakeFrame(std::string& buffer) {
  if (buffer.size() < 9) return std::nullopt;
  const size_t size = (size_t{static_cast<uint8_t>(buffer[0])} << 16) |
                      (size_t{static_cast<uint8_t>(buffer[1])} << 8) |
                      static_cast<uint8_t>(buffer[2]);
  if (buffer.size() < 9 + size) return std::nullopt;
  Frame frame;
  frame.type = static_cast<uint8_t>(buffer[3]);
  frame.flags = static_cast<uint8_t>(buffer[4]);
  frame.stream =
      ReadBigEndian32(std::string_view(buffer).substr(5, 4)) & 0x7fffffff;
  frame.payload = buffer.substr(9, size);
  buffer.erase(0, 9 + size);
  return frame;
}

// Writes names and values in full and adds no table entries, so a block decodes without earlier
// ones. Order is kept, as HTTP/2 wants the names with a colon first.
std::string EncodeHeaderBlock(const Fields& fields) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block += '\x10';  // never indexed, new name
    AppendString(name, block);
    AppendString(value, block);
  }
  return block;
}

// With both flags set, a 20-byte payload whose pad length is 4 leaves 20 - 1 - 5 - 4 = 10 bytes.
// The min calls stop a short payload from underflowing. The result points into the frame and must
// not outlive it.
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

// Has to see a connection's header blocks in order and without gaps, because a later block can
// refer to entries added by an earlier one. False can leave some fields already appended.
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
    // Literals are left. 0x44 has index 4 in its six low bits: the name is `:path`, the value
    // comes from the block, and the pair is remembered. The forms without indexing have four bits.
    const bool indexing = (first & 0xc0) == 0x40;
    uint64_t name_index = 0;
    if (!ReadInteger(block, indexing ? 6 : 4, &name_index)) return false;
    std::pair<std::string, std::string> field;
    if (name_index == 0) {
      if (!ReadString(block, &field.first)) return false;
    } else {
      std::pair<std::string, std::string> named;
      if (!Lookup(name_index, &named)) return false;
      field.first = std::move(named.first);
    }
    if (!ReadString(block, &field.second)) return false;
    // The table gets a copy, because the next line moves the field away.
    if (indexing) Insert(field);
    fields->push_back(std::move(field));
  }
  return true;
}

// Indices count from 1: up to 61 they name static entries, and 62 is dynamic entry 0, the newest.
// Index 0 and those past the oldest entry are refused.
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

void HeaderDecoder::Insert(std::pair<std::string, std::string> field) {
  const bool empty = field.first.empty() && field.second.empty();
  // HPACK charges 32 bytes per entry on top of its text, so `te: trailers` costs 2 + 8 + 32 = 42.
  // Worked out before the move empties the strings.
  const size_t entry = field.first.size() + field.second.size() + 32;
  if (!empty) {
    dynamic_.insert(dynamic_.begin(), std::move(field));
    size_ += entry;
  }
  // The oldest entries sit at the back and go first. An entry larger than the whole table is
  // itself pushed out, leaving the table empty.
  while (size_ > max_size_ && !dynamic_.empty()) {
    size_ -= dynamic_.back().first.size() + dynamic_.back().second.size() + 32;
    dynamic_.pop_back();
  }
}

std::optional<std::string> FieldValue(const Fields& fields,
                                      std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The zero byte marks the message as uncompressed. `declared` can differ from the real size: `abc`
// declared as 10 makes the receiver wait for seven more bytes.
std::string GrpcFrame(std::string_view message,
                      std::optional<uint32_t> declared) {
  const uint32_t length =
      declared.value_or(static_cast<uint32_t>(message.size()));
  return std::string(1, '\0') + BigEndian32(length) + std::string(message);
}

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

// Loops because send may take only part of the bytes. Without MSG_NOSIGNAL, writing to a closed
// connection would raise SIGPIPE and end the test process.
bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

bool RawConnection::ReadUntil(
    std::string& buffer, const std::function<bool(const std::string&)>& done,
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Asked before reading, so bytes left from an earlier call can be enough. Surplus bytes stay in
  // the buffer for the next call.
  while (!done(buffer)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    // The cast rounds down, so 4.7 ms left becomes 4; adding one makes the poll run past the
    // deadline instead of spinning just before it.
    const int polled = poll(&ready, 1, static_cast<int>(left.count()) + 1);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;
    char chunk[16384];
    const ssize_t got = read(fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // A read error such as a reset counts as closed too. closed_ tells this false from that of a
    // timeout.
    if (got <= 0) {
      closed_ = true;
      return false;
    }
    buffer.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

bool RawConnection::ReadUntilClosed(std::string& buffer,
                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()) + 1);
    if (polled <= 0) continue;
    char chunk[16384];
    const ssize_t got = read(fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      closed_ = true;
      return true;
    }
    buffer.append(chunk, static_cast<size_t>(got));
  }
}

void RawConnection::Close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // Lingering for zero seconds makes close send a reset instead of a normal end.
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
  // SETTINGS changes stream windows only, so the connection's window needs an update of its own:
  // from 65535, adding 16711681 brings it to 16777216, or 16 MiB.
  client->Send(std::string(http2::kPreface) +
               http2::EncodeFrame(http2::kSettings, 0, 0, settings) +
               http2::EncodeFrame(http2::kWindowUpdate, 0, 0,
                                  BigEndian32(kOwnWindow - 65535)));
  return client;
}

// Leaves the request unfinished, so SendData has to follow to end it. The window is recorded here,
// before any data, and later settings from the server adjust it.
bool Http2Client::StartCall(uint32_t stream, std::string_view path,
                            const http2::Fields& extra) {
  stream_windows_[stream] = initial_stream_window_;
  return Send(http2::EncodeFrame(http2::kHeaders, http2::kEndHeaders, stream,
                                 http2::EncodeHeaderBlock(http2::RequestHeaders(
                                     path, "127.0.0.1", extra))));
}

// A piece is as large as the connection's window, the stream's window and the frame limit all
// allow. With windows of 65535 and frames of 16384, a body of 100000 bytes goes out as three full
// frames and one of 16383, then waits with 34465 left. Without StartCall the stream's window is
// zero.
bool Http2Client::SendData(uint32_t stream, std::string_view body, bool end) {
  do {
    int64_t& stream_window = stream_windows_[stream];
    const int64_t open = std::min<int64_t>(
        {connection_window_, stream_window, static_cast<int64_t>(max_frame_)});
    // With no room left, frames are read until the peer opens the windows; replies that arrive
    // meanwhile are stored by ReadFrame. An empty body needs no window and can still end the
    // stream.
    if (open <= 0 && !body.empty()) {
      http2::Frame frame;
      if (!ReadFrame(&frame)) return false;
      continue;
    }
    // `open` is zero or negative here only for an empty body; whatever the cast then gives, the
    // minimum is 0.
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

// Returns a copy once the stream has ended, was reset or holds `data_bytes`; with 0 it returns at
// once without reading. Frames of other streams are stored on the way, so streams may be read in
// any order.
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
      now.closed = connection_->closed();
      now.timed_out = !now.closed;
      return now;
    }
  }
}

// Works as a barrier: the connection keeps its order, so once the answer is in, frames the peer
// sent before it have been handled. PING demands a payload of exactly eight bytes.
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

// Handles the frame as well as returning it, so settings, pings and windows are served only while
// some method is reading. False means a close or a timeout came before a whole frame.
bool Http2Client::ReadFrame(http2::Frame* frame) {
  std::optional<http2::Frame> got = http2::TakeFrame(in_);
  if (!got.has_value()) {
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
  // Runs once a header block is complete. A stream's first block is its head, and one after a head
  // or data is its trailers, so a reply of a single block has its status in `head`.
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
            // Open streams shift by the difference: if 65535 becomes 1048576, a stream with 5535
            // bytes left gets 5535 + 983041 = 988576. A lower value can take a window below zero,
            // hence the signed type.
            for (auto& [stream, window] : stream_windows_) {
              window += value - initial_stream_window_;
            }
            initial_stream_window_ = value;
          } else if (id == 0x5) {
            max_frame_ = static_cast<size_t>(value);
          }
        }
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
      // CONTINUATION frames carry no end-of-stream flag, so it is kept from here, with the stream
      // id, until the block is whole.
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
        Send(http2::EncodeFrame(
            http2::kWindowUpdate, 0, 0,
            BigEndian32(static_cast<uint32_t>(frame->payload.size()))));
      }
      break;
    }
    case http2::kRstStream:
      outcomes_[frame->stream].reset = true;
      break;
    case http2::kGoAway:
      goaway_ = true;
      break;
    default:
      break;
  }
  return true;
}

// ---------------------------------------------------------------------------
// RawUpstream.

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
  // Trailers that are present but empty put the end flag on the last data frame; without a body
  // the head has to carry it.
  if (body.empty()) {
    reply.head_ends_stream = true;
  } else {
    reply.data.push_back(body);
    reply.trailers = http2::Fields{};
  }
  return reply;
}

// Without trailers nothing ends the stream, so after the messages the client is left waiting for
// more.
RawReply RawReply::Open(std::vector<std::string> messages) {
  RawReply reply = Grpc(std::move(messages));
  reply.trailers.reset();
  return reply;
}

RawReply RawReply::Nothing() { return RawReply(); }

// One accepted connection. Its thread owns the socket; other threads only
// ask it to cut, through `wake`.
struct RawUpstream::Connection {
  int fd = -1;
  // A byte written to wake[1] ends the poll in Serve. The pipe lives as long as the Connection, so
  // writing after Serve has returned is still possible.
  int wake[2] = {-1, -1};
  // 0 serving, 1 close, 2 reset.
  std::atomic<int> cut{0};
  ~Connection() {
    CloseIfOpen(fd);
    CloseIfOpen(wake[0]);
    CloseIfOpen(wake[1]);
  }
};

namespace {

// Without `h2` in the client's offer the handshake ends in an alert. The list is static because
// `selected` can point into it after the return.
int SelectH2(SSL*, const unsigned char** out, unsigned char* out_length,
             const unsigned char* offered, unsigned int offered_length, void*) {
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_length, kH2, sizeof kH2, offered,
                            offered_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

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
  // The context takes its own references, so certificate and key are freed below in either case.
  const bool ok = cert != nullptr && key != nullptr &&
                  SSL_CTX_use_certificate(tls, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(tls, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) {
    ERR_clear_error();
    SSL_CTX_free(tls);
    return nullptr;
  }
  SSL_CTX_set_alpn_select_cb(tls, SelectH2, nullptr);
  return tls;
}

}  // namespace

// The acceptor thread starts last, when the listener, pipe and TLS context are ready for it. On an
// early return the destructor closes what was opened so far.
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

RawUpstream::~RawUpstream() {
  // One byte stops all the threads: nobody reads it, so the pipe stays readable for the acceptor
  // and each Serve.
  if (stop_pipe_[1] >= 0) {
    const char stop = 's';
    (void)!write(stop_pipe_[1], &stop, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has ended: nothing adds servers any more.
  for (std::thread& server : servers_) server.join();
  // Descriptors and the TLS context go only now, as the threads used them until they ended.
  connections_.clear();
  CloseIfOpen(listener_);
  CloseIfOpen(stop_pipe_[0]);
  CloseIfOpen(stop_pipe_[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

// Replaces an earlier reply for the path. The lookup happens when a request ends, so this still
// works while its stream is open.
void RawUpstream::Answer(const std::string& path, RawReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[path] = std::move(reply);
}

std::vector<RawStream> RawUpstream::streams() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_;
}

// The condition runs with mu_ held, so it must not call streams() or Answer(). It is tried again
// when a stream starts, ends or is reset by the client; data alone wakes nobody.
bool RawUpstream::WaitFor(
    const std::function<bool(const std::vector<RawStream>&)>& condition,
    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return condition(streams_); });
}

// Only asks; each Serve thread closes its own socket, possibly after this returns. The first
// request wins, so a later call neither turns a close into a reset nor writes again.
void RawUpstream::CutConnections(bool reset) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& connection : connections_) {
    int expected = 0;
    if (connection->cut.compare_exchange_strong(expected, reset ? 2 : 1)) {
      const char cut = 'c';
      (void)!write(connection->wake[1], &cut, 1);
    }
  }
}

void RawUpstream::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    // Non-blocking, so that Serve waits in poll, where a cut or stop can reach it, and not inside
    // a TLS call.
    const int fd =
        accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    // On failure the Connection's destructor closes the accepted socket as the pointer goes out of
    // scope.
    if (pipe2(connection->wake, O_CLOEXEC | O_NONBLOCK) != 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    connections_.push_back(connection);
    servers_.emplace_back([this, connection] { Serve(connection); });
  }
}

// Does the handshake, then reads bytes, splits them into frames and passes each to `handle`.
// Complete header blocks go on to `headers_done`, ended requests to `answer`, and output to
// `send`; a false from any of them ends the loop. The shared streams_ and answers_ are touched
// under mu_.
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
      if (fds[2].revents != 0) return Event::kStop;
      if (fds[1].revents != 0) return Event::kCut;
      if (fds[0].revents != 0) return Event::kReady;
    }
  };
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
  SSL_set_fd(ssl, fd);
  // Retries `operation` until it succeeds; false on failure, cut or stop.
  Event last = Event::kReady;
  // A TLS write may need to read first and the reverse, so the error decides which way to wait.
  // `last` keeps how the wait ended for the choice made at the end.
  const auto retry = [&](const std::function<int()>& operation) {
    while (true) {
      const int result = operation();
      if (result > 0) return true;
      const int error = SSL_get_error(ssl, result);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        return false;
      }
      last = wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
      if (last != Event::kReady) return false;
    }
  };
  const auto send = [&](std::string_view bytes) {
    // Empty input counts as sent, as SSL_write refuses length 0. A retry passes the same buffer
    // and length again, as OpenSSL demands.
    return bytes.empty() || retry([&] {
             return SSL_write(ssl, bytes.data(),
                              static_cast<int>(bytes.size()));
           });
  };

  std::string in;
  bool have_preface = false;
  http2::HeaderDecoder decoder;
  // Stream ids start afresh on each connection, while streams_ collects those of all connections.
  // This thread alone uses the map, so it needs no lock.
  std::map<uint32_t, size_t> stream_index;  // stream id -> index in streams_
  std::string block;
  uint32_t block_stream = 0;
  bool block_ends_stream = false;

  // Answers stream `id` once its request has ended.
  const auto answer = [&](uint32_t id) {
    RawReply reply = RawReply::Grpc({""});
    {
      // The reply is copied under the lock and sent without it, so a slow client does not block
      // the test's calls.
      std::lock_guard<std::mutex> lock(mu_);
      RawStream& stream = streams_[stream_index[id]];
      stream.ended = true;
      if (auto it = answers_.find(stream.path); it != answers_.end()) {
        reply = it->second;
      }
    }
    changed_.notify_all();
    std::string out = http2::EncodeFrame(
        http2::kHeaders,
        http2::kEndHeaders | (reply.head_ends_stream ? http2::kEndStream : 0),
        id, http2::EncodeHeaderBlock(reply.head));
    if (!reply.head_ends_stream) {
      // Each piece becomes one frame. The client's windows and frame limit are not counted here,
      // so a reply has to fit them. Absent trailers leave the stream open, while empty ones end it
      // with the last piece.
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

  const auto headers_done = [&]() {
    http2::Fields fields;
    // Decoded even for a known stream, to keep the table in step. Such a second block holds
    // request trailers: it adds no entry, but its end flag still triggers the answer.
    decoder.Decode(block, &fields);
    if (stream_index.count(block_stream) == 0) {
      RawStream stream;
      stream.path = http2::FieldValue(fields, ":path").value_or("");
      stream.headers = std::move(fields);
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Size and append share one lock, because other connections' threads append to streams_
        // too.
        stream_index[block_stream] = streams_.size();
        streams_.push_back(std::move(stream));
      }
      changed_.notify_all();
    }
    return !block_ends_stream || answer(block_stream);
  };

  const auto handle = [&](const http2::Frame& frame) {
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
          // Data counts against both windows at once, so refilling just one would stall the client
          // in the end.
          if (!send(http2::EncodeFrame(http2::kWindowUpdate, 0, 0, increment) +
                    http2::EncodeFrame(http2::kWindowUpdate, 0, frame.stream,
                                       increment))) {
            return false;
          }
        }
        if (stream_index.count(frame.stream) != 0) {
          std::lock_guard<std::mutex> lock(mu_);
          // gRPC clients never pad their data.
          streams_[stream_index[frame.stream]].body += frame.payload;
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
      default:
        return true;
    }
  };

  // A server's first frame has to be SETTINGS. Empty, it keeps the defaults, so windows start at
  // 65535 bytes.
  bool serving = retry([&] { return SSL_accept(ssl); }) &&
                 send(http2::EncodeFrame(http2::kSettings, 0, 0, ""));
  while (serving) {
    // Bytes that OpenSSL has already decrypted do not make the socket readable, so polling while
    // some are pending could wait for ever.
    if (SSL_pending(ssl) == 0) {
      last = wait(POLLIN);
      if (last != Event::kReady) break;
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
      if (in.size() < http2::kPreface.size()) continue;
      if (in.compare(0, http2::kPreface.size(), http2::kPreface) != 0) break;
      in.erase(0, http2::kPreface.size());
      have_preface = true;
    }
    // One read can bring several frames or part of one; a part stays in `in`.
    while (serving) {
      std::optional<http2::Frame> frame = http2::TakeFrame(in);
      if (!frame.has_value()) break;
      serving = handle(*frame);
    }
  }
  // For a reset, zero linger makes the close below send one. A plain cut shuts down the sending
  // side, so the client sees the connection end without a TLS goodbye.
  if (last == Event::kCut && connection->cut.load() == 2) {
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  } else if (last == Event::kCut) {
    shutdown(fd, SHUT_WR);
  }
  // SSL_set_fd leaves the socket to the caller, so it is closed separately. fd then becomes -1,
  // which keeps the Connection's destructor from closing it again.
  SSL_free(ssl);
  CloseIfOpen(connection->fd);
}

}  // namespace tarnwick::test_support
