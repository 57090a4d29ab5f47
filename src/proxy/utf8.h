#ifndef TARNWICK_PROXY_UTF8_H_
#define TARNWICK_PROXY_UTF8_H_

#include <string_view>

namespace tarnwick::proxy {

// Returns true when `text` is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

}  // namespace tarnwick::proxy

#endif  // TARNWICK_PROXY_UTF8_H_
