#include "support/fake_upstream.h"

#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <mutex>
#include <utility>

namespace tarnwick::test_support {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Copies the string field `from_field` of `from` into `to_field` of `to` when
// both exist as singular strings; the schema may still be growing.
void CopyStringField(const Message& from, const char* from_field, Message& to,
                     const char* to_field) {
  const FieldDescriptor* source =
      from.GetDescriptor()->FindFieldByName(from_field);
  const FieldDescriptor* target = to.GetDescriptor()->FindFieldByName(to_field);
  if (source == nullptr || target == nullptr || source->is_repeated() ||
      target->is_repeated() || source->type() != FieldDescriptor::TYPE_STRING ||
      target->type() != FieldDescriptor::TYPE_STRING) {
    return;
  }
  to.GetReflection()->SetString(&to, target,
                                from.GetReflection()->GetString(from, source));
}

void FillDefaultReply(const Message& request, Message& reply) {
  CopyStringField(request, "session_id", reply, "session_id");
  const FieldDescriptor* server_side =
      reply.GetDescriptor()->FindFieldByName("server_side_session_id");
  if (server_side != nullptr && !server_side->is_repeated() &&
      server_side->type() == FieldDescriptor::TYPE_STRING) {
    reply.GetReflection()->SetString(&reply, server_side,
                                     kFakeServerSideSessionId);
  }
}

std::multimap<std::string, std::string> CopyMetadata(
    const grpc::CallbackServerContext& context) {
  std::multimap<std::string, std::string> metadata;
  for (const auto& [key, value] : context.client_metadata()) {
    metadata.emplace(std::string(key.data(), key.size()),
                     std::string(value.data(), value.size()));
  }
  return metadata;
}

// Orders the reactions of one reactor for ThreadSanitizer. gRPC runs them
// on its own threads and hands them over through its own synchronisation,
// which TSan cannot see in Debian's build: without this, every field of a
// reactor freed in OnDone() reads as a race. Each is suppressed, but TSan
// reports it under a lock of its whole runtime first, and thousands of them
// held the fake's and the callers' threads for seconds.
class ReactionOrder {
 public:
  // Called at the start and at the end of every reaction: what the last
  // reaction wrote happens before what this one reads.
  void Sync() { std::lock_guard<std::mutex> lock(mu_); }

 private:
  std::mutex mu_;
};

// Writes the scripted replies one at a time, then the final status; with a
// hold, waits for its release before the status.
template <typename Response>
class WriteAllReactor final : public grpc::ServerWriteReactor<Response> {
 public:
  WriteAllReactor(std::vector<Response> replies, grpc::Status status,
                  std::shared_ptr<StreamHold> hold)
      : replies_(std::move(replies)),
        status_(std::move(status)),
        hold_(std::move(hold)),
        ending_(std::make_shared<Ending>(this)) {
    order_.Sync();
    WriteNext();
  }

  void OnSendInitialMetadataDone(bool ok) override {
    order_.Sync();
    if (!ok) {
      FinishOnce(ending_,
                 grpc::Status(grpc::StatusCode::CANCELLED, "head not sent"));
      return;
    }
    Hold();
  }
  void OnWriteDone(bool ok) override {
    order_.Sync();
    if (!ok) {
      FinishOnce(ending_,
                 grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
      return;
    }
    WriteNext();
  }
  // A held stream has no operation left that could fail and end it: the
  // cancellation ends it, whichever of the two comes first.
  void OnCancel() override {
    order_.Sync();
    bool held = false;
    {
      std::lock_guard<std::mutex> lock(ending_->mu);
      ending_->cancelled = true;
      held = ending_->held;
    }
    if (held) FinishOnce(ending_, grpc::Status::CANCELLED);
  }
  void OnDone() override {
    order_.Sync();
    {
      std::lock_guard<std::mutex> lock(ending_->mu);
      ending_->reactor = nullptr;
    }
    delete this;
  }

 private:
  // Whether the stream was finished, shared with a hold that may outlive the
  // reactor. Finish comes from the reactions or from the thread releasing
  // the hold, exactly once.
  struct Ending {
    explicit Ending(WriteAllReactor* owner) : reactor(owner) {}
    std::mutex mu;
    WriteAllReactor* reactor ABSL_GUARDED_BY(mu);  // null once done
    bool held ABSL_GUARDED_BY(mu) = false;
    bool cancelled ABSL_GUARDED_BY(mu) = false;
    bool finished ABSL_GUARDED_BY(mu) = false;
  };

  // Finish may run OnDone() before it returns: no lock is held across it.
  // OnDone() cannot come before Finish, so the reactor outlives the call.
  static void FinishOnce(const std::shared_ptr<Ending>& ending,
                         const grpc::Status& status) {
    WriteAllReactor* reactor = nullptr;
    {
      std::lock_guard<std::mutex> lock(ending->mu);
      if (ending->finished || ending->reactor == nullptr) return;
      ending->finished = true;
      reactor = ending->reactor;
    }
    reactor->order_.Sync();
    reactor->Finish(status);
  }

  // The reaction's own writes are published before gRPC may run the next.
  void WriteNext() {
    if (next_ < replies_.size()) {
      Response* reply = &replies_[next_++];
      order_.Sync();
      this->StartWrite(reply);
    } else if (hold_ == nullptr) {
      FinishOnce(ending_, status_);
    } else if (replies_.empty()) {
      // The head goes out on its own, before the silence.
      order_.Sync();
      this->StartSendInitialMetadata();
    } else {
      Hold();
    }
  }

  void Hold() {
    bool cancelled = false;
    {
      std::lock_guard<std::mutex> lock(ending_->mu);
      ending_->held = true;
      cancelled = ending_->cancelled;
    }
    if (cancelled) {
      FinishOnce(ending_, grpc::Status::CANCELLED);
      return;
    }
    order_.Sync();
    hold_->Hold(
        [ending = ending_, status = status_] { FinishOnce(ending, status); });
  }

  ReactionOrder order_;
  std::vector<Response> replies_;
  const grpc::Status status_;
  const std::shared_ptr<StreamHold> hold_;
  const std::shared_ptr<Ending> ending_;
  size_t next_ = 0;
};

}  // namespace

class FakeUpstream::Service final
    : public spark::connect::SparkConnectService::CallbackService {
 public:
  explicit Service(FakeUpstream* owner) : owner_(owner) {}

  grpc::ServerWriteReactor<spark::connect::ExecutePlanResponse>* ExecutePlan(
      grpc::CallbackServerContext* context,
      const spark::connect::ExecutePlanRequest* request) override {
    return Streamed(context, "ExecutePlan", *request,
                    &FakeUpstreamHandlers::execute_plan);
  }
  grpc::ServerUnaryReactor* AnalyzePlan(
      grpc::CallbackServerContext* context,
      const spark::connect::AnalyzePlanRequest* request,
      spark::connect::AnalyzePlanResponse* response) override {
    return Unary(context, "AnalyzePlan", *request, *response,
                 &FakeUpstreamHandlers::analyze_plan);
  }
  grpc::ServerUnaryReactor* Config(
      grpc::CallbackServerContext* context,
      const spark::connect::ConfigRequest* request,
      spark::connect::ConfigResponse* response) override {
    return Unary(context, "Config", *request, *response,
                 &FakeUpstreamHandlers::config);
  }
  grpc::ServerReadReactor<spark::connect::AddArtifactsRequest>* AddArtifacts(
      grpc::CallbackServerContext* context,
      spark::connect::AddArtifactsResponse* response) override {
    return new AddArtifactsReactor(owner_, context, response);
  }
  grpc::ServerUnaryReactor* ArtifactStatus(
      grpc::CallbackServerContext* context,
      const spark::connect::ArtifactStatusesRequest* request,
      spark::connect::ArtifactStatusesResponse* response) override {
    return Unary(context, "ArtifactStatus", *request, *response,
                 &FakeUpstreamHandlers::artifact_status);
  }
  grpc::ServerUnaryReactor* Interrupt(
      grpc::CallbackServerContext* context,
      const spark::connect::InterruptRequest* request,
      spark::connect::InterruptResponse* response) override {
    return Unary(context, "Interrupt", *request, *response,
                 &FakeUpstreamHandlers::interrupt);
  }
  grpc::ServerWriteReactor<spark::connect::ExecutePlanResponse>*
  ReattachExecute(
      grpc::CallbackServerContext* context,
      const spark::connect::ReattachExecuteRequest* request) override {
    return Streamed(context, "ReattachExecute", *request,
                    &FakeUpstreamHandlers::reattach_execute);
  }
  grpc::ServerUnaryReactor* ReleaseExecute(
      grpc::CallbackServerContext* context,
      const spark::connect::ReleaseExecuteRequest* request,
      spark::connect::ReleaseExecuteResponse* response) override {
    return Unary(context, "ReleaseExecute", *request, *response,
                 &FakeUpstreamHandlers::release_execute);
  }
  grpc::ServerUnaryReactor* ReleaseSession(
      grpc::CallbackServerContext* context,
      const spark::connect::ReleaseSessionRequest* request,
      spark::connect::ReleaseSessionResponse* response) override {
    return Unary(context, "ReleaseSession", *request, *response,
                 &FakeUpstreamHandlers::release_session);
  }
  grpc::ServerUnaryReactor* FetchErrorDetails(
      grpc::CallbackServerContext* context,
      const spark::connect::FetchErrorDetailsRequest* request,
      spark::connect::FetchErrorDetailsResponse* response) override {
    return Unary(context, "FetchErrorDetails", *request, *response,
                 &FakeUpstreamHandlers::fetch_error_details);
  }

 private:
  // Reads the whole upload, then answers once.
  class AddArtifactsReactor final
      : public grpc::ServerReadReactor<spark::connect::AddArtifactsRequest> {
   public:
    AddArtifactsReactor(FakeUpstream* owner,
                        grpc::CallbackServerContext* context,
                        spark::connect::AddArtifactsResponse* response)
        : owner_(owner), context_(context), response_(response) {
      order_.Sync();
      StartRead(&next_);
    }

    void OnReadDone(bool ok) override {
      order_.Sync();
      if (ok) {
        requests_.push_back(std::move(next_));
        next_.Clear();
        order_.Sync();
        StartRead(&next_);
        return;
      }
      RecordedCall call{
          "AddArtifacts", CopyMetadata(*context_), {}, context_->peer()};
      for (const auto& request : requests_) {
        call.requests.push_back(request.SerializeAsString());
      }
      const FakeUpstreamHandlers handlers = owner_->Record(std::move(call));
      if (context_->IsCancelled()) {
        order_.Sync();
        Finish(grpc::Status::CANCELLED);
        return;
      }
      grpc::Status status;
      if (handlers.add_artifacts) {
        status = handlers.add_artifacts(*context_, requests_, *response_);
      } else if (!requests_.empty()) {
        FillDefaultReply(requests_.front(), *response_);
      }
      order_.Sync();
      Finish(status);
    }
    void OnDone() override {
      order_.Sync();
      delete this;
    }

   private:
    FakeUpstream* const owner_;
    grpc::CallbackServerContext* const context_;
    spark::connect::AddArtifactsResponse* const response_;
    ReactionOrder order_;
    spark::connect::AddArtifactsRequest next_;
    std::vector<spark::connect::AddArtifactsRequest> requests_;
  };

  template <typename Request, typename Response>
  grpc::ServerUnaryReactor* Unary(grpc::CallbackServerContext* context,
                                  const char* method, const Request& request,
                                  Response& response,
                                  FakeUpstreamHandlers::Unary<Request, Response>
                                      FakeUpstreamHandlers::*member) {
    const FakeUpstreamHandlers handlers =
        owner_->Record({method,
                        CopyMetadata(*context),
                        {request.SerializeAsString()},
                        context->peer()});
    const auto& handler = handlers.*member;
    grpc::Status status;
    if (handler) {
      status = handler(*context, request, response);
    } else {
      FillDefaultReply(request, response);
    }
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(status);
    return reactor;
  }

  template <typename Request, typename Response>
  grpc::ServerWriteReactor<Response>* Streamed(
      grpc::CallbackServerContext* context, const char* method,
      const Request& request,
      FakeUpstreamHandlers::ServerStream<Request, Response>
          FakeUpstreamHandlers::*member) {
    const FakeUpstreamHandlers handlers =
        owner_->Record({method,
                        CopyMetadata(*context),
                        {request.SerializeAsString()},
                        context->peer()});
    const auto& handler = handlers.*member;
    std::vector<Response> replies;
    grpc::Status status;
    if (handler) {
      status = handler(*context, request, replies);
    } else {
      FillDefaultReply(request, replies.emplace_back());
    }
    return new WriteAllReactor<Response>(std::move(replies), std::move(status),
                                         handlers.hold_streams);
  }

  FakeUpstream* const owner_;
};

FakeUpstream::FakeUpstream() : service_(std::make_unique<Service>(this)) {}

FakeUpstream::~FakeUpstream() {
  // Calls still open after the grace period are cancelled; Shutdown returns
  // once every reactor is done.
  if (server_ != nullptr) {
    server_->Shutdown(std::chrono::system_clock::now() +
                      std::chrono::seconds(1));
  }
  // The recorded calls were written on gRPC's threads; taking the lock
  // orders their destruction after those writes.
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

void StreamHold::Release() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    held.swap(held_);
  }
  for (const auto& finish : held) finish();
}

void StreamHold::Hold(std::function<void()> finish) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!released_) {
      held_.push_back(std::move(finish));
      return;
    }
  }
  finish();
}

std::unique_ptr<FakeUpstream> FakeUpstream::Start(
    const std::string& cert_pem, const std::string& key_pem, int port,
    std::string* error, const std::string& listen_host,
    const std::map<std::string, int>& server_args) {
  std::unique_ptr<FakeUpstream> upstream(new FakeUpstream());
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({key_pem, cert_pem});
  grpc::ServerBuilder builder;
  const std::string address = listen_host + ":" + std::to_string(port);
  builder.AddListeningPort(address, grpc::SslServerCredentials(tls),
                           &upstream->port_);
  // A port the fake shares with another listener would make tests flaky.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // The real endpoint takes requests and sends replies far beyond gRPC's
  // 4 MiB default; the proxy's own limits are what tests examine.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  for (const auto& [name, value] : server_args) {
    builder.AddChannelArgument(name, value);
  }
  builder.RegisterService(upstream->service_.get());
  upstream->server_ = builder.BuildAndStart();
  if (upstream->server_ == nullptr || upstream->port_ == 0) {
    if (error != nullptr) *error = "fake upstream cannot listen on " + address;
    return nullptr;
  }
  return upstream;
}

void FakeUpstream::SetHandlers(FakeUpstreamHandlers handlers) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_ = std::move(handlers);
}

std::vector<RecordedCall> FakeUpstream::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

bool FakeUpstream::WaitForCalls(size_t count, absl::Duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return recorded_.wait_for(lock, absl::ToChronoNanoseconds(timeout),
                            [this, count]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
                              return calls_.size() >= count;
                            });
}

FakeUpstreamHandlers FakeUpstream::Record(RecordedCall call) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(std::move(call));
  recorded_.notify_all();
  return handlers_;
}

}  // namespace tarnwick::test_support
