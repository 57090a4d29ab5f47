// The one gate every metadata entry passes on its way to gRPC, in either
// direction: gRPC aborts the process on an illegal key or value, and takes
// its own names for protocol fields.

#include "service/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::service {
namespace {

struct Case {
  std::string key;
  std::string value;
  bool forwarded;
};

std::string Describe(const Case& c) {
  std::string text = "key \"";
  for (char ch : c.key + "\" value \"" + c.value) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte >= 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 0xf];
    } else {
      text += ch;
    }
  }
  return text + "\"";
}

TEST(MetadataRuleTest, ReservedNamesIllegalBytesAndTheirLegalNeighbours) {
  using namespace std::string_literals;
  const std::vector<Case> kCases = {
      // Names gRPC sets, consumes or aborts on.
      {"grpc-timeout", "1S", false},
      {"grpc-encoding", "gzip", false},
      {"grpc-accept-encoding", "gzip", false},
      {"grpc-status", "0", false},
      {"grpc-message", "m", false},
      {"grpc-message-type", "t", false},
      {"grpc-status-details-bin", "\x01\x02", false},
      {"grpc-previous-rpc-attempts", "1", false},
      {"grpc-retry-pushback-ms", "10", false},
      {"grpc-internal-encoding-request", "gzip", false},
      {"te", "trailers", false},
      {"user-agent", "caller/1.0", false},
      {"content-type", "application/grpc", false},
      {"host", "localhost:15002", false},
      // Their neighbours are ordinary names.
      {"grpc-timeout-ms", "1", true},
      {"x-grpc-status", "0", true},
      {"grpc-status-details", "d", true},
      {"tee", "v", true},
      {"hosts", "v", true},
      {"user-agent-extra", "v", true},
      {"content-type-bin", "\xff", true},
      // Key bytes: lower-case letters, digits, "_", "." and "-" only.
      {"x-Upper", "v", false},
      {"X-UPPER", "v", false},
      {"x-upper", "v", true},
      {"my.key_1-2", "v", true},
      {"", "v", false},
      {":authority", "h", false},
      {"x key", "v", false},
      {"x/key", "v", false},
      {"x\tkey", "v", false},
      {"x\x7fkey", "v", false},
      {"x\xc3\xa9key", "v", false},
      {"x\0key"s, "v", false},
      // Value bytes of a plain key: 0x20 to 0x7e only.
      {"x-value", "", true},
      {"x-value", " ~ printable ends", true},
      {"x-value", "a\tb", false},
      {"x-value", "a\nb", false},
      {"x-value", "a\rb", false},
      {"x-value", "a\x1f", false},
      {"x-value", "a\x7f", false},
      {"x-value", "caf\xc3\xa9", false},
      {"x-value", "a\xff", false},
      {"x-value", "a\0b"s, false},
      // A "-bin" key carries any bytes.
      {"x-value-bin", "\0\t\n\x7f\x80\xff"s, true},
      {"x-value-bin", "", true},
      // Only the suffix makes a binary key.
      {"x-value-bi", "\xff", false},
      {"-bin", "\xff", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Describe(c));
    EXPECT_EQ(IsForwardableKey(c.key) && IsSendableValue(c.key, c.value),
              c.forwarded);
    ReceivedMetadata received;
    received.emplace(grpc::string_ref(c.key), grpc::string_ref(c.value));
    Metadata out;
    AppendForwardable(received, {}, out);
    if (c.forwarded) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].first, c.key);
      EXPECT_EQ(out[0].second, c.value);
    } else {
      EXPECT_TRUE(out.empty());
    }
    // A name in the skip list goes nowhere, legal or not.
    Metadata skipped;
    AppendForwardable(received, {c.key}, skipped);
    EXPECT_TRUE(skipped.empty());
  }
}

}  // namespace
}  // namespace tarnwick::service
