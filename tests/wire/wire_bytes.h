// Helpers that spell protobuf wire bytes in tests: keys, varints and
// length-delimited fields.
#ifndef TARNWICK_TESTS_WIRE_WIRE_BYTES_H_
#define TARNWICK_TESTS_WIRE_WIRE_BYTES_H_

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarnwick::wire_test {

// Each field builder puts a key from Key in front of its payload and returns the bytes as a new
// string, so fields are joined with + and nested by passing one result as the body of Len or
// Group. Nothing is validated: field numbers, wire types and bodies go out as given, so malformed
// messages can be spelled too.
enum WireTypeCode : int {
  kVarintType = 0,
  kSixtyFourBitType = 1,
  kLengthDelimitedType = 2,
  kStartGroupType = 3,
  kEndGroupType = 4,
  kThirtyTwoBitType = 5,
};

// Raw({0x0A, 0x00}): the bytes as written.
inline std::string Raw(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

inline std::string Varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    // The cast keeps the low eight bits, and the OR sets the continuation bit: 300 gives AC, then
    // 02. Zero skips the loop and still yields one byte.
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

inline std::string Key(uint64_t number, int wire_type) {
  // Field 1 with type 2 gives 0A; from field 16 on, the key takes two bytes.
  return Varint(number << 3 | static_cast<uint64_t>(wire_type));
}

// One length-delimited field: key, length, body.
inline std::string Len(uint64_t number, std::string_view body) {
  return Key(number, kLengthDelimitedType) + Varint(body.size()) +
         std::string(body);
}

inline std::string VarintField(uint64_t number, uint64_t value) {
  return Key(number, kVarintType) + Varint(value);
}

inline std::string Fixed32Field(uint64_t number, uint32_t value) {
  std::string out = Key(number, kThirtyTwoBitType);
  for (int i = 0; i < 4; ++i) {
    // Shifting emits the low byte first whatever the host's byte order.
    out.push_back(static_cast<char>(value >> (8 * i)));
  }
  return out;
}

inline std::string Fixed64Field(uint64_t number, uint64_t value) {
  std::string out = Key(number, kSixtyFourBitType);
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>(value >> (8 * i)));
  }
  return out;
}

// No length is written; the end key must repeat the number.
inline std::string Group(uint64_t number, std::string_view inner) {
  return Key(number, kStartGroupType) + std::string(inner) +
         Key(number, kEndGroupType);
}

// "0a 02 61 62": for failure messages.
inline std::string Hex(std::string_view bytes) {
  std::string out;
  // Two digits, a space and the terminator.
  char buf[4];
  // unsigned char stops bytes from 0x80 up from sign-extending into longer output.
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace tarnwick::wire_test

#endif  // TARNWICK_TESTS_WIRE_WIRE_BYTES_H_
