#ifndef TARNWICK_BENCH_BENCH_UPSTREAM_H_
#define TARNWICK_BENCH_BENCH_UPSTREAM_H_

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/support/byte_buffer.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "spark/connect/base.pb.h"

namespace tarnwick::bench {

inline constexpr char kExecutePlanPath[] =
    "/spark.connect.SparkConnectService/ExecutePlan";

// What an ExecutePlan request asks the bench upstream to send back. It
// travels in the request's tags, so it passes any proxy unchanged.
struct StreamShape {
  // Bytes of Arrow data in each reply; must be one of the prepared sizes.
  size_t batch_bytes = 0;
  int replies = 0;
  // When non-empty, the stream sends its first reply and then waits until
  // `gate_count` streams naming the same gate have sent theirs, so that that
  // many streams are provably open at once.
  std::string gate;
  int gate_count = 0;
};

// The bytes of `buffer` in one string.
std::string Flatten(const grpc::ByteBuffer& buffer);

// Writes `shape` into `request`'s tags.
void SetShape(const StreamShape& shape,
              spark::connect::ExecutePlanRequest& request);
// Reads it back; nullopt when the tags do not hold one.
std::optional<StreamShape> ShapeOf(
    const spark::connect::ExecutePlanRequest& request);

// An AnalyzePlan request whose client_type is this gets the large reply:
// kLargeAnalyzeReplyBytes of explain text.
inline constexpr char kLargeReplyClientType[] = "bench-large-reply";
inline constexpr size_t kLargeAnalyzeReplyBytes = size_t{200} << 20;

// The session id the upstream writes into its replies. The bench clients
// use an id of the same length, so replies are equally long on every path.
inline constexpr char kUpstreamSessionId[] =
    "00000000-0000-4000-8000-000000000000";

// A fast stand-in for the remote endpoint: a TLS gRPC server on 127.0.0.1
// answering ExecutePlan with the stream its request asks for (reply i has
// response_id "i") and AnalyzePlan with one prepared reply; every other
// method is UNIMPLEMENTED. The Arrow payload of each batch size is encoded
// once; every reply shares it and adds only its own small sequence part.
// Destroying it shuts the server down.
class BenchUpstream {
 public:
  // Serves on 127.0.0.1:`port` with the given certificate and key (PEM),
  // prepared for the given batch sizes. Returns null and sets `*error` when
  // the port cannot be bound.
  static std::unique_ptr<BenchUpstream> Start(
      const std::string& cert_pem, const std::string& key_pem, int port,
      const std::vector<size_t>& batch_sizes, std::string* error);
  ~BenchUpstream();
  BenchUpstream(const BenchUpstream&) = delete;
  BenchUpstream& operator=(const BenchUpstream&) = delete;

 private:
  BenchUpstream() = default;

  // The server refers to the service: declared first, destroyed last.
  std::unique_ptr<grpc::CallbackGenericService> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace tarnwick::bench

#endif  // TARNWICK_BENCH_BENCH_UPSTREAM_H_
