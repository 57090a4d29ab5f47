#ifndef TARNWICK_SERVICE_SPARK_CONNECT_CLIENT_H_
#define TARNWICK_SERVICE_SPARK_CONNECT_CLIENT_H_

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>

#include <memory>
#include <utility>

namespace tarnwick::service {

// The largest reply message the upstream client accepts.
inline constexpr int kMaxReplyBytes = 256 * 1024 * 1024;

// The upstream client over the one channel. Copies are cheap and share the
// channel and its stub; any thread may use a copy.
class SparkConnectServiceClient {
 public:
  explicit SparkConnectServiceClient(std::shared_ptr<grpc::Channel> channel)
      : channel_(channel),
        stub_(std::make_shared<grpc::GenericStub>(std::move(channel))) {}

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  grpc::GenericStub& stub() const { return *stub_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<grpc::GenericStub> stub_;
};

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_SPARK_CONNECT_CLIENT_H_
