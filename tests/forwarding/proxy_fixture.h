// Shared pieces of the in-process forwarding tests: the proxy under test on
// 127.0.0.1:0 in front of an upstream on another ephemeral port, a captured
// log, a scripted upstream for what the typed fake cannot do (hang until
// cancelled, produce replies on demand, answer without a message), and two
// byte-level clients: a generic gRPC call and a raw HTTP/2 exchange for
// headers the C++ client refuses to send.
//
// Header-only because every test file is its own executable.
#ifndef TARNWICK_TESTS_FORWARDING_PROXY_FIXTURE_H_
#define TARNWICK_TESTS_FORWARDING_PROXY_FIXTURE_H_

#include <absl/base/thread_annotations.h>
#include <arpa/inet.h>
#include <grpc/grpc.h>
#include <grpcpp/alarm.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_callback.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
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

#include "proxy/logging.h"
#include "proxy/proxy_service.h"
#include "proxy/startup.h"
#include "spark/connect/base.grpc.pb.h"
#include "support/test_certs.h"

namespace tarnwick::forwarding_test {

using Stub = spark::connect::SparkConnectService::Stub;
using Metadata = std::multimap<std::string, std::string>;

// Distinctive, so that any trace of it in the log is found.
inline constexpr char kToken[] = "dapi-fwd-SECRET-5e1b77";
inline constexpr char kServicePrefix[] = "/spark.connect.SparkConnectService/";

// Generous: sanitizer builds are slow, and a test that works never waits
// this long.
inline constexpr std::chrono::seconds kWaitLimit(30);

inline std::chrono::system_clock::time_point CallDeadline() {
  return std::chrono::system_clock::now() + kWaitLimit;
}

// Something that happens once, waited for from other threads. Standard
// library synchronisation throughout, which ThreadSanitizer sees (the
// Debian abseil it cannot).
class Event {
 public:
  void Notify() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      happened_ = true;
    }
    cv_.notify_all();
  }
  bool HasHappened() const {
    std::lock_guard<std::mutex> lock(mu_);
    return happened_;
  }
  // Returns whether it happened within `timeout`.
  bool WaitFor(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return happened_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool happened_ ABSL_GUARDED_BY(mu_) = false;
};

template <typename Map>
Metadata ToMetadata(const Map& received) {
  Metadata out;
  for (const auto& [key, value] : received) {
    out.emplace(std::string(key.data(), key.size()),
                std::string(value.data(), value.size()));
  }
  return out;
}

// Returns every value of `key` in `metadata`, in order.
inline std::vector<std::string> ValuesOf(const Metadata& metadata,
                                         const std::string& key) {
  std::vector<std::string> values;
  auto [begin, end] = metadata.equal_range(key);
  for (auto it = begin; it != end; ++it) values.push_back(it->second);
  return values;
}

inline std::string Bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& slice : slices) {
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return out;
}

inline grpc::ByteBuffer Buffer(std::string_view bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

// The process-wide log, captured from the first use on. Tests take a mark
// before a call and read the messages written since.
class CapturedLog {
 public:
  static CapturedLog& Get() {
    static CapturedLog* log = new CapturedLog();  // used until exit
    return *log;
  }

  size_t Mark() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.size();
  }

  // The messages of the lines written since `mark`; a line that is not an
  // INFO line of the target "tarnwick" is returned whole.
  std::vector<std::string> MessagesSince(size_t mark) const {
    constexpr std::string_view kOwn = "  INFO tarnwick: ";
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> messages;
    for (size_t i = mark; i < lines_.size(); ++i) {
      std::string_view line = lines_[i];
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      const size_t at = line.find(kOwn);
      messages.emplace_back(
          at == std::string_view::npos ? line : line.substr(at + kOwn.size()));
    }
    return messages;
  }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  CapturedLog() {
    proxy::InstallLoggingTo(
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.emplace_back(line);
        },
        /*colour=*/false, "");
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
};

// Once per process, before any gRPC use: the environment gRPC reads at
// start, and the log capture.
inline void InitProcess() {
  static const bool done = [] {
    proxy::PrepareGrpcEnvironment();
    // Held for the process: without it gRPC shuts down and starts again
    // each time a test has destroyed its last gRPC object.
    grpc_init();
    CapturedLog::Get();
    return true;
  }();
  (void)done;
}

inline const test_support::TestCertificates& Certificates() {
  static const auto* certs = new test_support::TestCertificates(
      test_support::TestCertificates::Generate());
  return *certs;
}

// The proxy under test: a ProxyService forwarding to 127.0.0.1:<upstream>,
// trusting only the test CA, served on 127.0.0.1:0.
class Proxy {
 public:
  struct Options {
    std::string token = kToken;
    std::optional<std::string> cluster_id;
  };

  // Returns null, having failed the test, when the service cannot be built
  // or served.
  static std::unique_ptr<Proxy> Start(int upstream_port, Options options) {
    InitProcess();
    std::unique_ptr<Proxy> proxy(new Proxy());
    const std::string ca_file =
        proxy->trust_.WriteFile("ca.pem", Certificates().ca_cert);
    const std::string empty_dir = proxy->trust_.MakeDir("no-certs");
    proxy::UpstreamOptions upstream;
    upstream.port = static_cast<uint16_t>(upstream_port);
    upstream.env = [ca_file, empty_dir](const char* name) -> const char* {
      if (std::string_view(name) == "SSL_CERT_FILE") return ca_file.c_str();
      if (std::string_view(name) == "SSL_CERT_DIR") return empty_dir.c_str();
      return nullptr;
    };
    auto created =
        proxy::ProxyService::Create("127.0.0.1", std::move(options.token),
                                    std::move(options.cluster_id), upstream);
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
    return proxy;
  }

  static std::unique_ptr<Proxy> Start(int upstream_port) {
    return Start(upstream_port, Options());
  }

  int port() const { return server_->port(); }
  const std::string& session_id() const { return service_->session_id(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

  // A plain channel to the proxy. Without deadline checks the client does
  // not end a call at its deadline itself, so the proxy's own answer to a
  // passed deadline can be seen.
  std::shared_ptr<grpc::Channel> NewChannel(bool deadline_checks = true) const {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    if (!deadline_checks) args.SetInt(GRPC_ARG_ENABLE_DEADLINE_CHECKS, 0);
    // A fresh connection per channel, so tests do not share one.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(
        address(), grpc::InsecureChannelCredentials(), args);
    // Connected before use: a call on a channel whose first connection
    // attempt failed would fail at once instead of waiting.
    EXPECT_TRUE(channel->WaitForConnected(CallDeadline()))
        << "cannot connect to the proxy";
    return channel;
  }

  std::unique_ptr<Stub> NewStub(bool deadline_checks = true) const {
    return spark::connect::SparkConnectService::NewStub(
        NewChannel(deadline_checks));
  }

 private:
  Proxy() = default;

  test_support::TempDir trust_;
  std::shared_ptr<proxy::ProxyService> service_;
  std::unique_ptr<proxy::LocalServer> server_;
};

// What one scripted upstream call saw and did. Shared between the test and
// the call's reactor.
class CallProbe {
 public:
  Event requests_done;  // the proxy half-closed
  Event cancelled;      // the call was cancelled
  Event done;           // the reactor has finished

  std::string path() const {
    std::lock_guard<std::mutex> lock(mu_);
    return path_;
  }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // The deadline the upstream call arrived with, if any.
  std::optional<std::chrono::system_clock::time_point> deadline() const {
    std::lock_guard<std::mutex> lock(mu_);
    return deadline_;
  }
  // Replies the upstream has started to write so far.
  int produced() const {
    std::lock_guard<std::mutex> lock(mu_);
    return produced_;
  }
  // Waits until `count` replies have been started or `timeout` passes.
  bool WaitForProduced(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return produced_cv_.wait_for(lock, timeout,
                                 [&] { return produced_ >= count; });
  }

 private:
  friend class ScriptedCall;
  mutable std::mutex mu_;
  mutable std::condition_variable produced_cv_;
  std::string path_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> requests_ ABSL_GUARDED_BY(mu_);
  std::optional<std::chrono::system_clock::time_point> deadline_
      ABSL_GUARDED_BY(mu_);
  int produced_ ABSL_GUARDED_BY(mu_) = 0;
};

// How a scripted upstream call answers once the proxy has half-closed.
struct UpstreamScript {
  // Sent in the response head.
  Metadata initial;
  // Send the head at once, before any reply or the status.
  bool head_first = false;
  // Raw reply messages, each written after the previous one completed.
  std::vector<std::string> replies;
  // After the first `pause_after` replies, wait until the call's deadline
  // has passed (plus a margin) before going on. Needs a deadline.
  std::optional<size_t> pause_after;
  // Then `generated` more replies from `generate(i)`, each produced only
  // when the previous write has completed: a producer on demand.
  int generated = 0;
  std::function<std::string(int)> generate;
  // Then either hang until cancelled, or end with `status` and `trailing`.
  bool hang = false;
  grpc::Status status;
  Metadata trailing;
};

// The reactor of one scripted upstream call.
class ScriptedCall final : public grpc::ServerGenericBidiReactor {
 public:
  ScriptedCall(grpc::GenericCallbackServerContext* context,
               UpstreamScript script, std::shared_ptr<CallProbe> probe)
      : context_(context), script_(std::move(script)), probe_(probe) {
    {
      std::lock_guard<std::mutex> lock(probe_->mu_);
      probe_->path_ = context->method();
      if (context->deadline() != std::chrono::system_clock::time_point::max()) {
        probe_->deadline_ = context->deadline();
      }
    }
    for (const auto& [key, value] : script_.initial) {
      context->AddInitialMetadata(key, value);
    }
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      {
        std::lock_guard<std::mutex> lock(probe_->mu_);
        probe_->requests_.push_back(Bytes(in_));
      }
      in_.Clear();
      StartRead(&in_);
      return;
    }
    probe_->requests_done.Notify();
    if (script_.head_first) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (finished_) return;
        op_pending_ = true;
      }
      StartSendInitialMetadata();
      return;
    }
    Next();
  }

  void OnSendInitialMetadataDone(bool ok) override { AfterOp(ok); }

  void OnWriteDone(bool ok) override { AfterOp(ok); }

  void OnCancel() override {
    bool finish = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled_ = true;
      if (alarm_pending_) alarm_.Cancel();
      if (!op_pending_ && !finished_) finished_ = finish = true;
    }
    probe_->cancelled.Notify();
    if (finish) Finish(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    probe_->done.Notify();
    delete this;
  }

 private:
  void AfterOp(bool ok) {
    bool finish = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      op_pending_ = false;
      if (!ok || cancelled_) {
        if (!finished_) finished_ = finish = true;
      }
    }
    if (finish) return Finish(grpc::Status::CANCELLED);
    if (ok) Next();
  }

  // Takes the next step of the script.
  void Next() {
    enum { kWrite, kPause, kHang, kFinish } step;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (finished_) return;
      if (cancelled_) {
        step = kFinish;
      } else if (script_.pause_after && *script_.pause_after == written_ &&
                 !paused_) {
        step = kPause;
      } else if (written_ < script_.replies.size()) {
        out_ = Buffer(script_.replies[written_]);
        step = kWrite;
      } else if (generated_ < script_.generated) {
        out_ = Buffer(script_.generate(generated_++));
        step = kWrite;
      } else if (script_.hang) {
        step = kHang;
      } else {
        step = kFinish;
      }
      if (step == kWrite) {
        ++written_;
        op_pending_ = true;
        {
          std::lock_guard<std::mutex> probe_lock(probe_->mu_);
          ++probe_->produced_;
        }
        probe_->produced_cv_.notify_all();
      } else if (step == kPause) {
        paused_ = true;
        op_pending_ = alarm_pending_ = true;
      } else if (step == kFinish) {
        finished_ = true;
      }
    }
    switch (step) {
      case kWrite:
        StartWrite(&out_);
        return;
      case kPause:
        StartPause();
        return;
      case kHang:
        return;
      case kFinish:
        break;
    }
    if (cancelled()) return Finish(grpc::Status::CANCELLED);
    for (const auto& [key, value] : script_.trailing) {
      context_->AddTrailingMetadata(key, value);
    }
    Finish(script_.status);
  }

  void StartPause() {
    const auto deadline = context_->deadline();
    if (deadline == std::chrono::system_clock::time_point::max()) {
      ADD_FAILURE() << "the upstream call has no deadline to wait past";
      alarm_.Set(std::chrono::system_clock::now(), [this](bool) { Resume(); });
      return;
    }
    alarm_.Set(deadline + std::chrono::milliseconds(300),
               [this](bool) { Resume(); });
  }

  void Resume() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      alarm_pending_ = false;
    }
    AfterOp(true);
  }

  bool cancelled() {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }

  grpc::GenericCallbackServerContext* const context_;
  const UpstreamScript script_;
  const std::shared_ptr<CallProbe> probe_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  grpc::Alarm alarm_;
  std::mutex mu_;
  size_t written_ ABSL_GUARDED_BY(mu_) = 0;
  int generated_ ABSL_GUARDED_BY(mu_) = 0;
  bool paused_ ABSL_GUARDED_BY(mu_) = false;
  bool op_pending_ ABSL_GUARDED_BY(mu_) = false;
  bool alarm_pending_ ABSL_GUARDED_BY(mu_) = false;
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
};

// An upstream endpoint (TLS, test certificate) that answers each call with
// the next queued script, whatever its path. A call without a script gets
// UNIMPLEMENTED "no script". Deadline checks are off, so only the proxy
// decides what a deadline does.
class ScriptedUpstream {
 public:
  static std::unique_ptr<ScriptedUpstream> Start() {
    InitProcess();
    std::unique_ptr<ScriptedUpstream> upstream(new ScriptedUpstream());
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back(
        {Certificates().server_key, Certificates().server_cert});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls),
                             &upstream->port_);
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddChannelArgument(GRPC_ARG_ENABLE_DEADLINE_CHECKS, 0);
    builder.SetMaxReceiveMessageSize(-1);
    builder.SetMaxSendMessageSize(-1);
    builder.RegisterCallbackGenericService(&upstream->service_);
    upstream->server_ = builder.BuildAndStart();
    if (upstream->server_ == nullptr || upstream->port_ == 0) {
      ADD_FAILURE() << "scripted upstream cannot listen";
      return nullptr;
    }
    return upstream;
  }

  ~ScriptedUpstream() {
    if (server_ != nullptr) {
      server_->Shutdown(std::chrono::system_clock::now() +
                        std::chrono::seconds(1));
    }
  }

  int port() const { return port_; }

  // Queues the answer of the next call; the probe shows what it saw.
  std::shared_ptr<CallProbe> Expect(UpstreamScript script) {
    return service_.Queue(std::move(script));
  }

  // Calls that arrived so far, scripted or not.
  int calls() const { return service_.calls(); }

  // Drops the scripts no call has taken.
  void DropUnused() { service_.DropUnused(); }

 private:
  class Service final : public grpc::CallbackGenericService {
   public:
    std::shared_ptr<CallProbe> Queue(UpstreamScript script) {
      auto probe = std::make_shared<CallProbe>();
      std::lock_guard<std::mutex> lock(mu_);
      queue_.emplace_back(std::move(script), probe);
      return probe;
    }

    int calls() const {
      std::lock_guard<std::mutex> lock(mu_);
      return calls_;
    }

    void DropUnused() {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.clear();
    }

    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* context) override {
      std::optional<std::pair<UpstreamScript, std::shared_ptr<CallProbe>>> next;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++calls_;
        if (!queue_.empty()) {
          next.emplace(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      if (!next.has_value()) {
        UpstreamScript refuse;
        refuse.status =
            grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no script");
        return new ScriptedCall(context, std::move(refuse),
                                std::make_shared<CallProbe>());
      }
      return new ScriptedCall(context, std::move(next->first),
                              std::move(next->second));
    }

   private:
    mutable std::mutex mu_;
    std::deque<std::pair<UpstreamScript, std::shared_ptr<CallProbe>>> queue_
        ABSL_GUARDED_BY(mu_);
    int calls_ ABSL_GUARDED_BY(mu_) = 0;
  };

  ScriptedUpstream() = default;

  // The server refers to the service: declared first, destroyed last.
  Service service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// The outcome of a byte-level call.
struct RawOutcome {
  grpc::Status status;
  std::vector<std::string> replies;
  bool finished = false;  // false: no status within the wait limit
};

// Makes one call on `path` through the generic stub: writes `messages`,
// half-closes, reads every reply and waits for the status.
class RawCall final
    : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  static RawOutcome Run(grpc::Channel& channel, const std::string& path,
                        const std::vector<std::string>& messages) {
    grpc::GenericStub stub(std::shared_ptr<grpc::Channel>(
        &channel, [](grpc::Channel*) {}));  // borrowed for the call
    grpc::ClientContext context;
    context.set_deadline(CallDeadline());
    RawCall call(messages);
    stub.PrepareBidiStreamingCall(&context, path, grpc::StubOptions(), &call);
    call.StartRead(&call.in_);
    call.WriteNext();
    call.StartCall();
    RawOutcome outcome;
    outcome.finished = call.done_.WaitFor(kWaitLimit);
    if (!outcome.finished) {
      context.TryCancel();
      call.done_.WaitFor(kWaitLimit);
    }
    outcome.status = call.status_;
    outcome.replies = call.replies_;
    return outcome;
  }

  void OnWriteDone(bool ok) override {
    if (ok) WriteNext();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    replies_.push_back(Bytes(in_));
    StartRead(&in_);
  }
  void OnDone(const grpc::Status& status) override {
    status_ = status;
    done_.Notify();
  }

 private:
  explicit RawCall(const std::vector<std::string>& messages) {
    for (const std::string& message : messages) out_.push_back(Buffer(message));
  }

  // Writes happen one at a time: the next starts when the previous is done.
  void WriteNext() {
    if (next_ == out_.size()) {
      StartWritesDone();
      return;
    }
    StartWrite(&out_[next_++]);
  }

  std::vector<grpc::ByteBuffer> out_;
  size_t next_ = 0;
  grpc::ByteBuffer in_;
  std::vector<std::string> replies_;
  grpc::Status status_;
  Event done_;
};

// Cancels `context` unless disarmed (destroyed) within the wait limit: a
// deadline for calls on a channel that does not check its own.
class Watchdog {
 public:
  explicit Watchdog(grpc::ClientContext& context)
      : thread_([this, &context] {
          if (!disarmed_.WaitFor(kWaitLimit)) {
            ADD_FAILURE() << "call still open after the wait limit";
            context.TryCancel();
          }
        }) {}
  ~Watchdog() {
    disarmed_.Notify();
    thread_.join();
  }

 private:
  Event disarmed_;
  std::thread thread_;
};

// One request on a fresh HTTP/2 connection without TLS, with the header
// block written by hand: the C++ client refuses to send the header names
// and values that the proxy must survive.
struct RawHttp2Outcome {
  bool ended = false;  // the stream ended (trailers or reset)
  bool reset = false;  // ended by RST_STREAM or GOAWAY
  std::string data;    // the DATA payload of the stream
  std::string error;   // a socket failure or a timeout
};

class RawHttp2 {
 public:
  // Sends POST `path` with the gRPC headers and `extra`, then one gRPC
  // message `message` and the end of the stream; reads until the stream
  // ends or `timeout` passes.
  static RawHttp2Outcome Exchange(
      int port, const std::string& path,
      const std::vector<std::pair<std::string, std::string>>& extra,
      const std::string& message,
      std::chrono::milliseconds timeout = kWaitLimit) {
    RawHttp2Outcome outcome;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      outcome.error = "socket";
      return outcome;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
        0) {
      outcome.error = "connect";
      close(fd);
      return outcome;
    }
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    out += Frame(kSettings, 0, 0, "");
    std::string block;
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{
             {":method", "POST"},
             {":scheme", "http"},
             {":path", path},
             {":authority", authority},
             {"content-type", "application/grpc"},
             {"te", "trailers"}}) {
      AppendLiteral(name, value, block);
    }
    for (const auto& [name, value] : extra) AppendLiteral(name, value, block);
    out += Frame(kHeaders, kEndHeaders, 1, block);
    std::string grpc_message(5, '\0');
    const uint32_t length = static_cast<uint32_t>(message.size());
    for (int i = 0; i < 4; ++i) {
      grpc_message[1 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
    }
    grpc_message += message;
    out += Frame(kData, kEndStream, 1, grpc_message);
    if (!SendAll(fd, out)) {
      outcome.error = "send";
      close(fd);
      return outcome;
    }

    const auto give_up = std::chrono::steady_clock::now() + timeout;
    std::string in;
    while (!outcome.ended && outcome.error.empty()) {
      // Handle every whole frame received so far.
      while (in.size() >= 9) {
        const size_t size = (static_cast<unsigned char>(in[0]) << 16) |
                            (static_cast<unsigned char>(in[1]) << 8) |
                            static_cast<unsigned char>(in[2]);
        if (in.size() < 9 + size) break;
        const uint8_t type = static_cast<uint8_t>(in[3]);
        const uint8_t flags = static_cast<uint8_t>(in[4]);
        const uint32_t stream =
            ((static_cast<unsigned char>(in[5]) & 0x7f) << 24) |
            (static_cast<unsigned char>(in[6]) << 16) |
            (static_cast<unsigned char>(in[7]) << 8) |
            static_cast<unsigned char>(in[8]);
        const std::string payload = in.substr(9, size);
        in.erase(0, 9 + size);
        if (type == kSettings && (flags & kAck) == 0) {
          SendAll(fd, Frame(kSettings, kAck, 0, ""));
        } else if (type == kPing && (flags & kAck) == 0) {
          SendAll(fd, Frame(kPing, kAck, 0, payload));
        } else if (type == kGoAway) {
          outcome.ended = outcome.reset = true;
        } else if (stream == 1 && type == kRstStream) {
          outcome.ended = outcome.reset = true;
        } else if (stream == 1 && type == kData) {
          outcome.data += payload;
          if (flags & kEndStream) outcome.ended = true;
        } else if (stream == 1 && (type == kHeaders || type == kContinuation) &&
                   (flags & kEndStream)) {
          outcome.ended = true;
        }
      }
      if (outcome.ended) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        outcome.error = "timeout";
        break;
      }
      pollfd ready{fd, POLLIN, 0};
      const int polled = poll(&ready, 1, static_cast<int>(left.count()) + 1);
      if (polled < 0) {
        outcome.error = "poll";
        break;
      }
      if (polled == 0) continue;
      char chunk[16384];
      const ssize_t got = read(fd, chunk, sizeof chunk);
      if (got <= 0) {
        outcome.error = "connection closed";
        break;
      }
      in.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return outcome;
  }

  // The first gRPC message in a DATA payload, or nullopt.
  static std::optional<std::string> FirstMessage(const std::string& data) {
    if (data.size() < 5) return std::nullopt;
    size_t length = 0;
    for (int i = 1; i <= 4; ++i) {
      length = (length << 8) | static_cast<unsigned char>(data[i]);
    }
    if (data.size() < 5 + length) return std::nullopt;
    return data.substr(5, length);
  }

 private:
  static constexpr uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3,
                           kSettings = 0x4, kPing = 0x6, kGoAway = 0x7,
                           kContinuation = 0x9;
  static constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;

  static std::string Frame(uint8_t type, uint8_t flags, uint32_t stream,
                           const std::string& payload) {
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
    return frame + payload;
  }

  // An HPACK integer with a 7-bit prefix and the H bit clear.
  static void AppendLength(size_t value, std::string& out) {
    if (value < 127) {
      out += static_cast<char>(value);
      return;
    }
    out += static_cast<char>(127);
    value -= 127;
    while (value >= 128) {
      out += static_cast<char>((value & 0x7f) | 0x80);
      value >>= 7;
    }
    out += static_cast<char>(value);
  }

  // A literal header field without indexing, with a new name, no Huffman.
  static void AppendLiteral(const std::string& name, const std::string& value,
                            std::string& out) {
    out += '\0';
    AppendLength(name.size(), out);
    out += name;
    AppendLength(value.size(), out);
    out += value;
  }

  static bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n =
          send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
};

// Fails the test when the token appears in any captured log line.
inline void ExpectTokenNeverLogged(std::string_view token = kToken) {
  for (const std::string& line : CapturedLog::Get().Lines()) {
    EXPECT_EQ(line.find(token), std::string::npos) << "token logged";
  }
}

}  // namespace tarnwick::forwarding_test

#endif  // TARNWICK_TESTS_FORWARDING_PROXY_FIXTURE_H_
