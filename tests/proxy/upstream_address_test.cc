/*
 * Follows a configured host on its way to a connection target. The host is trimmed of scheme
 * prefixes, wrapped into an https address with port 443, and parsed into an endpoint or an error
 * text; the endpoint then yields its target string and is checked as a TLS server name. One table
 * runs that whole path, while others test the trimming, the parser's scheme and port rules, and
 * the name check separately. Parsing and name checking are distinct steps: a host can pass the
 * first and fail the second.
 */
#include "proxy/upstream_address.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnwick::proxy {
namespace {

TEST(TrimHostTest, RemovesRepeatedHttpsThenHttpPrefixesExactly) {
  struct Case {
    std::string_view host;
    std::string_view trimmed;
  };
  constexpr Case kCases[] = {
      {"ws.example.test", "ws.example.test"},
      {"https://ws.example.test", "ws.example.test"},
      {"https://https://x", "x"},
      {"http://x", "x"},
      {"http://http://x", "x"},
      // The https loop runs first, then the http loop: an https prefix
      // behind an http one stays.
      {"https://http://x", "x"},
      {"http://https://x", "https://x"},
      {"https://http://https://x", "https://x"},
      // Exact and case-sensitive; nothing else is recognised or removed.
      {"HTTPS://x", "HTTPS://x"},
      {"Http://x", "Http://x"},
      {"https:/x", "https:/x"},
      {"ftp://x", "ftp://x"},
      {" https://x", " https://x"},
      {"https:// x ", " x "},
      {"x/https://", "x/https://"},
      {"x.test/", "x.test/"},
      {"https://", ""},
      {"https://http://", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(TrimHost(c.host), c.trimmed);
  }
}

// The address start-up forms from a configured host.
std::string FormedAddress(std::string_view host) {
  return "https://" + TrimHost(host) + ":443";
}

TEST(ParseUpstreamAddressTest, FormedAddressesOfConfiguredHosts) {
  struct Case {
    std::string_view host;  // as configured, untrimmed
    // Either the error text, or the endpoint's host, target and whether the
    // host is a valid TLS server name.
    std::string_view error;
    // The defaults let an error row stop after two values; these three fields are read just for
    // rows that parse.
    std::string_view endpoint_host = {};
    std::string_view target = {};
    bool valid_server_name = false;
  };
  constexpr Case kCases[] = {
      {"ws.example.test", "", "ws.example.test", "dns:///ws.example.test:443",
       true},
      {"https://https://x.test", "", "x.test", "dns:///x.test:443", true},
      // http:// is trimmed all the same: TLS on port 443.
      {"http://x.test", "", "x.test", "dns:///x.test:443", true},
      {"127.0.0.1", "", "127.0.0.1", "dns:///127.0.0.1:443", true},
      {"[::1]", "", "::1", "dns:///[::1]:443", true},
      {"https://[2001:db8::7]", "", "2001:db8::7", "dns:///[2001:db8::7]:443",
       true},
      // A slash begins the path; the port stays 443.
      {"x.test/", "", "x.test", "dns:///x.test:443", true},
      {"x.test/some/path", "", "x.test", "dns:///x.test:443", true},
      {"x.test?q=1", "", "x.test", "dns:///x.test:443", true},
      {"x.test#frag", "", "x.test", "dns:///x.test:443", true},
      // The address parses, but the host cannot be a server name.
      {"a..b", "", "a..b", "dns:///a..b:443", false},
      {"a%41b", "", "a%41b", "dns:///a%41b:443", false},
      {"a*b", "", "a*b", "dns:///a*b:443", false},
      {"[zz]", "", "zz", "dns:///[zz]:443", false},
      // A host that carries its own port makes two ports.
      {"x.test:8443", "invalid authority"},
      {"https://x.test:8443", "invalid authority"},
      {"x.test:", "invalid authority"},
      {"[::1]:8443", "invalid authority"},
      // The capitalised scheme stays and is read as host "HTTPS", empty port.
      {"HTTPS://x.test", "invalid port"},
      {"", "invalid authority"},
      {"https://", "invalid authority"},
      {"/x.test", "invalid authority"},
      {"user@x.test", "invalid authority"},
      {"[::1", "invalid authority"},
      {"[::1]x", "invalid authority"},
      {"a[b", "invalid authority"},
      {"x test", "invalid uri character"},
      {" x.test", "invalid uri character"},
      {"x.test\n", "invalid uri character"},
      {"x\x7f.test", "invalid uri character"},
      {"b\xc3\xbc"
       "cher.test",
       "invalid uri character"},
      {"x\"y", "invalid uri character"},
      {"x\\y", "invalid uri character"},
      {"x{y}", "invalid uri character"},
  };
  for (const Case& c : kCases) {
    const std::string address = FormedAddress(c.host);
    SCOPED_TRACE("host \"" + std::string(c.host) + "\", address \"" + address +
                 "\"");
    const auto parsed = ParseUpstreamAddress(address);
    // An empty error text marks a row that must parse, so no row can expect an empty error
    // message.
    if (!c.error.empty()) {
      if (parsed.ok()) {
        // ADD_FAILURE records the failure without leaving the test, so the continue is needed to
        // skip the error access on a result that holds an endpoint.
        ADD_FAILURE() << "parsed, target " << parsed->Target();
        continue;
      }
      EXPECT_EQ(parsed.error().text, c.error);
      continue;
    }
    if (!parsed.ok()) {
      ADD_FAILURE() << "error: " << parsed.error().text;
      continue;
    }
    // Points into the parsed result, so it is valid only within this pass of the loop.
    const UpstreamEndpoint* endpoint = &*parsed;
    EXPECT_EQ(endpoint->host, c.endpoint_host);
    // Holds for every row that parses, since the port is either the appended 443 or the https
    // default.
    EXPECT_EQ(endpoint->port, 443);
    EXPECT_EQ(endpoint->Target(), c.target);
    EXPECT_EQ(IsValidServerName(*endpoint), c.valid_server_name);
  }
}

TEST(ParseUpstreamAddressTest, SchemeAndPortRules) {
  struct Case {
    std::string_view address;
    std::string_view error;  // empty: parses to `port`
    uint16_t port;
  };
  // The port is judged by value, not by digit count: 00443 is 443, and 65535 passes where 65536
  // fails. The twenty-digit row exceeds even 64 bits, so an accumulator that wrapped round could
  // not be relied on to reject it.
  constexpr Case kCases[] = {
      {"https://h.test", "", 443},
      {"https://h.test:443", "", 443},
      {"https://h.test:8443/x", "", 8443},
      {"https://h.test:0", "", 0},
      {"https://h.test:65535", "", 65535},
      {"https://h.test:00443", "", 443},
      {"https://[::1]:8443", "", 8443},
      {"https://h.test:65536", "invalid port", 0},
      {"https://h.test:99999999999999999999", "invalid port", 0},
      {"https://h.test:-1", "invalid port", 0},
      {"https://h.test:+5", "invalid port", 0},
      {"https://h.test:44a", "invalid port", 0},
      {"http://h.test:443", "invalid scheme", 0},
      {"HTTPS://h.test:443", "invalid scheme", 0},
      {"h.test:443", "invalid scheme", 0},
      {"", "invalid scheme", 0},
      {"https:///path", "invalid authority", 0},
      {"https://[]:443", "invalid authority", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    const auto parsed = ParseUpstreamAddress(c.address);
    if (!parsed.ok()) {
      // Also catches an unexpected error: a row that should parse has an empty text here, which
      // the parser's message will not match.
      EXPECT_EQ(parsed.error().text, c.error);
    } else {
      EXPECT_EQ(c.error, "") << "parsed";
      EXPECT_EQ(parsed->port, c.port);
    }
  }
}

TEST(IsValidServerNameTest, DnsNamesAndIpv6Literals) {
  // Parentheses matter: with braces this would be a two-character string made from the code 63 and
  // 'a'.
  const std::string label63(63, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, the longest name.
  const std::string longest =
      label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string host;
    // Selects which rule applies to the host: "::1" is valid only with the flag set, and
    // "example.test" only without it.
    bool ipv6_literal;
    bool valid;
  };
  // The row after the longest name adds one character to its last label, making 62, still within
  // the 63 allowed. Only the total of 254 can make it fail, so the two limits are tested apart.
  const Case kCases[] = {
      {"example.test", false, true},
      {"localhost", false, true},
      {"my-ws_1.cloud.example.test", false, true},
      {"10.0.0.1", false, true},
      {label63 + ".test", false, true},
      {label63 + "a.test", false, false},
      {longest, false, true},
      {longest + "b", false, false},
      {"", false, false},
      {".example.test", false, false},
      {"a..test", false, false},
      {"a b", false, false},
      {"a:b", false, false},
      {"::1", true, true},
      {"2001:db8::7", true, true},
      {"::ffff:127.0.0.1", true, true},
      {"fe80::1%eth0", true, false},
      {"example.test", true, false},
      {"", true, false},
  };
  for (const Case& c : kCases) {
    // The brackets tell apart rows that share a host, such as the two empty ones and the two with
    // "example.test".
    SCOPED_TRACE((c.ipv6_literal ? "[" + c.host + "]" : c.host) + " (" +
                 std::to_string(c.host.size()) + " characters)");
    // Filled in by hand instead of parsed, so hosts the parser would refuse, such as "a b", still
    // reach the name check.
    UpstreamEndpoint endpoint;
    endpoint.host = c.host;
    endpoint.ipv6_literal = c.ipv6_literal;
    EXPECT_EQ(IsValidServerName(endpoint), c.valid);
  }
}

}  // namespace
}  // namespace tarnwick::proxy
