/*
 * Answers generic gRPC calls from a queue of scripts: an arriving call takes the front script and
 * gets a reactor of its own that plays it. The reactor reads the requests to their end, then picks
 * one write, pause, hang or finish at a time, and each completed operation leads back to that
 * choice. Its own lock guards the position in the script and the flags that keep Finish to a
 * single call. A second lock, in the probe shared with the test, guards what the test reads; where
 * both are held, the reactor's is taken first.
 */
#include "support/scripted_upstream.h"

#include <grpc/grpc.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "support/in_process_proxy.h"
#include "support/raw_call.h"
#include "support/test_certs.h"

namespace tarnwick::test_support {

// The reactor of one scripted upstream call.
class ScriptedCall final : public grpc::ServerGenericBidiReactor {
 public:
  // Fills in the path and deadline before the first read starts. A deadline of time_point::max()
  // means the call has none, and the probe's then stays empty.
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
    // This only stores the metadata; it goes out with the explicit head, the first write or
    // Finish, whichever comes first.
    for (const auto& [key, value] : script_.initial) {
      context->AddInitialMetadata(key, value);
    }
    StartRead(&in_);
  }

  // Each message starts the next read. `ok` is false at the half-close but also when the call
  // breaks off, so requests_done fires in both cases.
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
        // A call cancelled during the reads was already finished by OnCancel, so nothing more may
        // start. Otherwise op_pending_ is raised under the same lock, and a later OnCancel leaves
        // the finish to AfterOp.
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

  // Finishes the call itself only when no operation is outstanding, as during the reads or a hang.
  // Otherwise the completion of that operation sees cancelled_ in AfterOp and finishes there.
  void OnCancel() override {
    bool finish = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled_ = true;
      // Under the lock: a cancelled alarm may finish the call on another
      // thread at once, and the test may free the probe soon after.
      probe_->cancelled.Notify();
      if (alarm_pending_) alarm_.Cancel();
      if (!op_pending_ && !finished_) finished_ = finish = true;
    }
    if (finish) Finish(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    // gRPC orders OnDone after every other reaction, but in its own
    // uninstrumented code; taking the lock shows ThreadSanitizer that
    // order before the probe may be freed.
    { std::lock_guard<std::mutex> lock(mu_); }
    probe_->done.Notify();
    // CreateReactor made this object with new and gRPC does not delete it, so it ends its own life
    // here; no member may be touched afterwards.
    delete this;
  }

 private:
  // The common end of a head, a write and a pause. After a failure or a cancellation it claims the
  // finish unless another path has; otherwise the script goes on.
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
        // With three replies and pause_after 1, written_ goes 0, write, 1, pause. It is still 1
        // afterwards, so paused_ is what lets the second reply follow.
        step = kPause;
      } else if (written_ < script_.replies.size()) {
        // The buffer is a member because it must stay alive until OnWriteDone.
        out_ = Buffer(script_.replies[written_]);
        step = kWrite;
      } else if (generated_ < script_.generated) {
        // The index counts from 0. written_ also grows with generated replies, so pause_after may
        // fall among them.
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
    // Operations start with mu_ released, since their reactions take it.
    switch (step) {
      case kWrite:
        StartWrite(&out_);
        return;
      case kPause:
        StartPause();
        return;
      // op_pending_ stays false here, which is how OnCancel knows that it must finish the call.
      case kHang:
        return;
      case kFinish:
        break;
    }
    // A cancellation can arrive after finished_ was set above. OnCancel then leaves the finish to
    // this path, which looks again to choose the status.
    if (cancelled()) return Finish(grpc::Status::CANCELLED);
    for (const auto& [key, value] : script_.trailing) {
      context_->AddTrailingMetadata(key, value);
    }
    Finish(script_.status);
  }

  // With a deadline at second 5.0 and a margin of 300 ms the alarm is set for 5.3; a
  // pause_not_before of 6.0 moves it to 6.0.
  void StartPause() {
    const auto deadline = context_->deadline();
    if (deadline == std::chrono::system_clock::time_point::max()) {
      ADD_FAILURE() << "the upstream call has no deadline to wait past";
      // The test has failed by now, but an alarm due at once keeps the script going instead of
      // leaving the call stuck.
      alarm_.Set(std::chrono::system_clock::now(), [this](bool) { Resume(); });
      return;
    }
    auto until = deadline + script_.pause_margin;
    if (script_.pause_not_before.has_value()) {
      until = std::max(until, *script_.pause_not_before);
    }
    alarm_.Set(until, [this](bool) { Resume(); });
  }

  // Runs whether the alarm expired or was cancelled. It passes true either way, because AfterOp
  // learns of a cancellation from cancelled_.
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
  // True while a head, a write or a pause is outstanding; reads do not count.
  bool op_pending_ ABSL_GUARDED_BY(mu_) = false;
  bool alarm_pending_ ABSL_GUARDED_BY(mu_) = false;
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  // Set under the lock by the one path that then calls Finish.
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
};

class ScriptedUpstream::Service final : public grpc::CallbackGenericService {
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

  // Script and probe leave the queue together under the lock, so concurrent calls cannot share
  // one.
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
      // Even a refused call is read to its end before the status goes out; its probe is known to
      // no test.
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

ScriptedUpstream::ScriptedUpstream() : service_(std::make_unique<Service>()) {}

std::shared_ptr<CallProbe> ScriptedUpstream::Expect(UpstreamScript script) {
  return service_->Queue(std::move(script));
}

int ScriptedUpstream::calls() const { return service_->calls(); }

void ScriptedUpstream::DropUnused() { service_->DropUnused(); }

std::unique_ptr<ScriptedUpstream> ScriptedUpstream::Start() {
  InitProcess();
  std::unique_ptr<ScriptedUpstream> upstream(new ScriptedUpstream());
  const TestCertificates& certs = Certificates();
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({certs.server_key, certs.server_cert});
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose; the builder stores the choice in port_, which stays 0 if
  // binding fails.
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls),
                           &upstream->port_);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Scripts that pause past the deadline rely on this: the server would otherwise end the call
  // itself.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_DEADLINE_CHECKS, 0);
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterCallbackGenericService(upstream->service_.get());
  upstream->server_ = builder.BuildAndStart();
  if (upstream->server_ == nullptr || upstream->port_ == 0) {
    ADD_FAILURE() << "scripted upstream cannot listen";
    return nullptr;
  }
  return upstream;
}

ScriptedUpstream::~ScriptedUpstream() {
  if (server_ != nullptr) {
    // Calls still open after the second are cancelled, which is what ends a hanging script.
    server_->Shutdown(std::chrono::system_clock::now() +
                      std::chrono::seconds(1));
  }
}

}  // namespace tarnwick::test_support
