#ifndef TARNWICK_SERVICE_METADATA_H_
#define TARNWICK_SERVICE_METADATA_H_

#include <grpcpp/support/string_ref.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::service {

// Metadata entries in order, as they are handed to gRPC. Names are lower case.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// Metadata as gRPC hands it over, received from a caller or from upstream.
using ReceivedMetadata = std::multimap<grpc::string_ref, grpc::string_ref>;

// Returns true when gRPC accepts `key` as application metadata and does not
// treat the name as its own: the one gate every entry passes in either
// direction, because gRPC aborts the process on an illegal key or value.
bool IsForwardableKey(std::string_view key);

// Returns true when `value` may be sent under `key`: any bytes for a "-bin"
// key, otherwise only 0x20-0x7E.
bool IsSendableValue(std::string_view key, std::string_view value);

// Appends every entry of `received` that passes both checks to `out`, except
// those named in `skip`.
void AppendForwardable(const ReceivedMetadata& received,
                       std::initializer_list<std::string_view> skip,
                       Metadata& out);

// Returns `headers` with `trailers` merged in: a trailer replaces every header
// of its name; other trailers are appended. Entries gRPC would refuse are
// dropped.
Metadata MergeHeadersAndTrailers(const ReceivedMetadata& headers,
                                 const ReceivedMetadata& trailers);

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_METADATA_H_
