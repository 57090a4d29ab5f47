#include "support/local_channel.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <string>

namespace tarnwick::test_support {

std::shared_ptr<grpc::Channel> LocalChannel(int port, bool deadline_checks) {
  grpc::ChannelArguments args;
  // Not the minimum back-off: gRPC takes it as the connect timeout too, and
  // under load a connection can take longer than a short one.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 250);
  // A fresh connection per channel, so that tests do not share one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  if (!deadline_checks) args.SetInt(GRPC_ARG_ENABLE_DEADLINE_CHECKS, 0);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

}  // namespace tarnwick::test_support
