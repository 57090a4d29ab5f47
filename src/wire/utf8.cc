#include "wire/utf8.h"

#include <cstdint>
#include <cstring>

namespace tarnwick::wire {

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Returns the first byte at or after `p` that is not ASCII, or `end`.
const unsigned char* SkipAscii(const unsigned char* p,
                               const unsigned char* end) {
  // Texts are mostly ASCII: take eight bytes at a time, and the last few
  // bytes as one zero-padded word.
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if ((word & kHighBits) != 0) break;
    p += 8;
  }
  if (p == end) return end;
  if (end - p < 8) {
    uint64_t word = 0;
    std::memcpy(&word, p, static_cast<size_t>(end - p));
    if ((word & kHighBits) == 0) return end;
  }
  while (p < end && *p < 0x80) ++p;
  return p;
}

}  // namespace

bool IsUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while ((p = SkipAscii(p, end)) < end) {
    const unsigned char lead = *p;
    // The allowed range of the second byte depends on the lead byte; this
    // excludes overlong forms (E0 80..9F, F0 80..8F), surrogates (ED A0..BF)
    // and code points above U+10FFFF.
    int length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0xC2) {
      return false;  // a continuation byte, or an overlong two-byte form
    } else if (lead < 0xE0) {
      length = 2;
    } else if (lead < 0xF0) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead < 0xF5) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end - p < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (int i = 2; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += length;
  }
  return true;
}

}  // namespace tarnwick::wire
