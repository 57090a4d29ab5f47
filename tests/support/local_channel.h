// A plain-text channel to a proxy on this machine, in this process or not.
#ifndef TARNWICK_TESTS_SUPPORT_LOCAL_CHANNEL_H_
#define TARNWICK_TESTS_SUPPORT_LOCAL_CHANNEL_H_

#include <grpcpp/channel.h>

#include <memory>

namespace tarnwick::test_support {

// A plain-text channel to 127.0.0.1:`port` on a connection of its own, with
// no message size limits, that retries quickly while nothing listens yet.
// Without deadline checks the client does not end a call at its deadline
// itself, so that the proxy's own answer to a passed deadline can be seen.
std::shared_ptr<grpc::Channel> LocalChannel(int port,
                                            bool deadline_checks = true);

}  // namespace tarnwick::test_support

#endif  // TARNWICK_TESTS_SUPPORT_LOCAL_CHANNEL_H_
