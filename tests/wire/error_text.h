// The decode-error text a caller sees, written out independently of the
// library, for tests that build deep messages.
#ifndef TARNWICK_TESTS_WIRE_ERROR_TEXT_H_
#define TARNWICK_TESTS_WIRE_ERROR_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

#include "wire/codec.h"

namespace tarnwick::wire_test {

// Returns the length of the "Message.field: " pair at the start of `text`, or
// 0 when `text` starts with the description (whose first word has no dot).
inline size_t PairLength(std::string_view text) {
  const size_t colon = text.find(": ");
  if (colon == std::string_view::npos) return 0;
  const std::string_view pair = text.substr(0, colon);
  const size_t dot = pair.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == pair.size() ||
      pair.find_first_of(" .", dot + 1) != std::string_view::npos ||
      pair.substr(0, dot).find(' ') != std::string_view::npos) {
    return 0;
  }
  return colon + 2;
}

// Returns the text after wire::kDecodeErrorPrefix that a caller gets for the
// full text `full` (context pairs innermost first, then the description): a
// whole text over 7 KiB keeps its 16 innermost and 16 outermost pairs and
// counts the others in between.
inline std::string Shown(std::string_view full) {
  constexpr size_t kLimit = 7 * 1024;
  constexpr size_t kKept = 16;
  if (wire::kDecodeErrorPrefix.size() + full.size() <= kLimit) {
    return std::string(full);
  }
  std::vector<std::string_view> pairs;
  for (size_t length = PairLength(full); length > 0;
       length = PairLength(full)) {
    pairs.push_back(full.substr(0, length));
    full.remove_prefix(length);
  }
  if (pairs.size() < 2 * kKept) return "(too few pairs to shorten)";
  std::string text;
  for (size_t i = 0; i < kKept; ++i) text += pairs[i];
  text += "[" + std::to_string(pairs.size() - 2 * kKept) +
          " context pairs left out]: ";
  for (size_t i = pairs.size() - kKept; i < pairs.size(); ++i) {
    text += pairs[i];
  }
  return text + std::string(full);
}

}  // namespace tarnwick::wire_test

#endif  // TARNWICK_TESTS_WIRE_ERROR_TEXT_H_
