#ifndef TARNWICK_PROXY_PROXY_ERROR_H_
#define TARNWICK_PROXY_PROXY_ERROR_H_

#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::proxy {

// Returns `text` between double quotes, with quotes, backslashes and control
// characters escaped: the form start-up reports use for texts.
std::string QuoteForDebug(std::string_view text);

// A start-up failure of the program's own. A plain value; no cause is kept.
class ProxyError {
 public:
  enum class Kind { kConnection, kConfig };

  static ProxyError Connection(std::string text) {
    return ProxyError(Kind::kConnection, std::move(text));
  }
  static ProxyError Config(std::string text) {
    return ProxyError(Kind::kConfig, std::move(text));
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // Returns "Connection error: <text>" or "Configuration error: <text>".
  std::string Display() const;
  // Returns `Connection("<text>")` or `Config("<text>")`.
  std::string Debug() const;

  friend bool operator==(const ProxyError&, const ProxyError&) = default;

 private:
  ProxyError(Kind kind, std::string text)
      : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace tarnwick::proxy

#endif  // TARNWICK_PROXY_PROXY_ERROR_H_
