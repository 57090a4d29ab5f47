#ifndef TARNWICK_PROXY_UPSTREAM_ADDRESS_H_
#define TARNWICK_PROXY_UPSTREAM_ADDRESS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/result.h"

namespace tarnwick::proxy {

// Removes every leading "https://", then every leading "http://". Exact and
// case-sensitive; nothing else is touched.
std::string TrimHost(std::string_view host);

// Where the upstream channel dials: the authority of an https address.
struct UpstreamEndpoint {
  std::string host;  // as written, IPv6 literals without their brackets
  uint16_t port = 443;
  bool ipv6_literal = false;

  // The gRPC target, e.g. "dns:///example.com:443".
  std::string Target() const;
};

// A fault of the address parser, e.g. "invalid authority".
struct AddressError {
  std::string text;
};

// Parses an absolute "https://authority[/path...]" address. Only what the
// channel needs is kept; a path, query or fragment is accepted and ignored.
[[nodiscard]] Result<UpstreamEndpoint, AddressError> ParseUpstreamAddress(
    std::string_view address);

// Returns true when `host` can be sent and verified as the TLS server name: a
// DNS name or an IP address literal.
bool IsValidServerName(const UpstreamEndpoint& endpoint);

}  // namespace tarnwick::proxy

#endif  // TARNWICK_PROXY_UPSTREAM_ADDRESS_H_
