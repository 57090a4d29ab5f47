#ifndef TARNWICK_SERVICE_SPARK_CONNECT_CLIENT_H_
#define TARNWICK_SERVICE_SPARK_CONNECT_CLIENT_H_

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>

#include <memory>
#include <utility>

#include "service/channel_readiness.h"

namespace tarnwick::service {

// The largest reply message the upstream client accepts.
inline constexpr int kMaxReplyBytes = 256 * 1024 * 1024;

// The upstream client over the one channel. Copies are cheap and share the
// channel, its stub and its readiness watch; any thread may use a copy. The
// last copy must not be dropped inside a reaction of a call on the channel:
// the channel's destructor frees the completion queue that runs reactions.
class SparkConnectServiceClient {
 public:
  explicit SparkConnectServiceClient(std::shared_ptr<grpc::Channel> channel)
      : channel_(channel),
        stub_(std::make_shared<grpc::GenericStub>(channel)),
        readiness_(std::make_shared<ChannelReadiness>(std::move(channel))) {}

  grpc::Channel& channel() const { return *channel_; }
  grpc::GenericStub& stub() const { return *stub_; }
  ChannelReadiness& readiness() const { return *readiness_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<grpc::GenericStub> stub_;
  std::shared_ptr<ChannelReadiness> readiness_;
};

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_SPARK_CONNECT_CLIENT_H_
