#include "service/metadata.h"

#include <algorithm>
#include <set>

namespace tarnwick::service {
namespace {

// Names gRPC sets or consumes itself; copying them as plain metadata either
// aborts the process or corrupts the call. Two more are kept back although
// the forwarding rule would pass them: gRPC's server never hands a caller's
// grpc-accept-encoding to the application (and advertising it upstream would
// invite compressed replies the channel refuses), and a caller's `host` names
// the proxy, while HTTP/2 forbids a `host` that differs from `:authority`.
constexpr std::string_view kReservedNames[] = {
    "grpc-timeout",
    "grpc-encoding",
    "grpc-accept-encoding",
    "grpc-status",
    "grpc-message",
    "grpc-message-type",
    "grpc-status-details-bin",
    "grpc-previous-rpc-attempts",
    "grpc-retry-pushback-ms",
    "grpc-internal-encoding-request",
    "te",
    "user-agent",
    "content-type",
    "host",
};

std::string_view View(const grpc::string_ref& ref) {
  return std::string_view(ref.data(), ref.size());
}

}  // namespace

bool IsForwardableKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return std::find(std::begin(kReservedNames), std::end(kReservedNames), key) ==
         std::end(kReservedNames);
}

bool IsSendableValue(std::string_view key, std::string_view value) {
  constexpr std::string_view kBinarySuffix = "-bin";
  if (key.size() >= kBinarySuffix.size() &&
      key.substr(key.size() - kBinarySuffix.size()) == kBinarySuffix) {
    return true;
  }
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7e; });
}

void AppendForwardable(const ReceivedMetadata& received,
                       std::initializer_list<std::string_view> skip,
                       Metadata& out) {
  for (const auto& [key_ref, value_ref] : received) {
    const std::string_view key = View(key_ref);
    const std::string_view value = View(value_ref);
    if (std::find(skip.begin(), skip.end(), key) != skip.end()) continue;
    if (!IsForwardableKey(key) || !IsSendableValue(key, value)) continue;
    out.emplace_back(key, value);
  }
}

Metadata MergeHeadersAndTrailers(const ReceivedMetadata& headers,
                                 const ReceivedMetadata& trailers) {
  std::set<std::string_view> trailer_names;
  for (const auto& entry : trailers) trailer_names.insert(View(entry.first));
  Metadata merged;
  merged.reserve(headers.size() + trailers.size());
  for (const auto& [key_ref, value_ref] : headers) {
    const std::string_view key = View(key_ref);
    if (trailer_names.count(key) != 0) continue;
    if (!IsForwardableKey(key) || !IsSendableValue(key, View(value_ref))) {
      continue;
    }
    merged.emplace_back(key, View(value_ref));
  }
  AppendForwardable(trailers, {}, merged);
  return merged;
}

}  // namespace tarnwick::service
