#ifndef TARNWICK_WIRE_UTF8_H_
#define TARNWICK_WIRE_UTF8_H_

#include <string_view>

namespace tarnwick::wire {

// IsUtf8() // Returns whether `bytes` is well-formed UTF-8: no overlong forms,
// no surrogates (U+D800 to U+DFFF), nothing above U+10FFFF, no truncated
// sequence.
bool IsUtf8(std::string_view bytes);

}  // namespace tarnwick::wire

#endif  // TARNWICK_WIRE_UTF8_H_
