/*
 * Checks the text that proxy errors turn into and what makes two of them equal. Errors are built
 * through the Config and Connection factories, and a table holds each against its kind, debug form
 * and display form. A second table covers the quoting function on its own, with the same kind of
 * escapes that appear inside the parentheses of the debug form.
 */
#include "proxy/proxy_error.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnwick::proxy {
namespace {

TEST(ProxyErrorTest, DebugAndDisplayForms) {
  struct Case {
    ProxyError error;
    ProxyError::Kind kind;
    // Written as raw literals, where a backslash followed by n stays two characters. The display
    // column uses ordinary literals, so there the same spelling is one real line feed.
    std::string_view debug;
    std::string_view display;
  };
  const Case kCases[] = {
      {ProxyError::Config("DATABRICKS_HOST environment variable required"),
       ProxyError::Kind::kConfig,
       R"(Config("DATABRICKS_HOST environment variable required"))",
       "Configuration error: DATABRICKS_HOST environment variable required"},
      {ProxyError::Config("DATABRICKS_TOKEN environment variable required"),
       ProxyError::Kind::kConfig,
       R"(Config("DATABRICKS_TOKEN environment variable required"))",
       "Configuration error: DATABRICKS_TOKEN environment variable required"},
      {ProxyError::Config(
           "Cluster mode requires --cluster-id or DATABRICKS_CLUSTER_ID"),
       ProxyError::Kind::kConfig,
       R"(Config("Cluster mode requires --cluster-id or DATABRICKS_CLUSTER_ID"))",
       "Configuration error: Cluster mode requires --cluster-id or "
       "DATABRICKS_CLUSTER_ID"},
      {ProxyError::Connection("transport error"), ProxyError::Kind::kConnection,
       R"(Connection("transport error"))", "Connection error: transport error"},
      {ProxyError::Connection("invalid authority"),
       ProxyError::Kind::kConnection, R"(Connection("invalid authority"))",
       "Connection error: invalid authority"},
      // Only the debug form quotes; the display form keeps the text as is.
      {ProxyError::Connection("say \"hi\"\n"), ProxyError::Kind::kConnection,
       R"(Connection("say \"hi\"\n"))", "Connection error: say \"hi\"\n"},
      {ProxyError::Config(""), ProxyError::Kind::kConfig, R"(Config(""))",
       "Configuration error: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.Debug(), c.debug);
    EXPECT_EQ(c.error.Display(), c.display);
  }
}

TEST(ProxyErrorTest, EqualityComparesKindAndText) {
  EXPECT_EQ(ProxyError::Config("x"), ProxyError::Config("x"));
  // Same text but another kind; the next line keeps the kind and changes the text. A comparison
  // that ignored either part would fail one of the two.
  EXPECT_NE(ProxyError::Config("x"), ProxyError::Connection("x"));
  EXPECT_NE(ProxyError::Connection("x"), ProxyError::Connection("y"));
}

TEST(QuoteForDebugTest, QuotesBackslashesAndControlCharactersAreEscaped) {
  struct Case {
    const char* name;
    // A view made from a plain literal ends at the first NUL, so the NUL row passes its length of
    // 3; without it the input would be just "a".
    std::string_view text;
    std::string_view quoted;
  };
  constexpr Case kCases[] = {
      {"empty", "", R"("")"},
      {"plain", "transport error", R"("transport error")"},
      {"double quotes", R"(say "hi")", R"("say \"hi\"")"},
      {"backslash", R"(C:\dir\)", R"("C:\\dir\\")"},
      {"escaped quote stays distinct", R"(\")", R"("\\\"")"},
      {"single quote unchanged", "it's", R"("it's")"},
      {"line feed, carriage return, tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"NUL", std::string_view("a\0b", 3), R"("a\0b")"},
      // Other controls by their code point in hexadecimal, no leading zeros.
      {"SOH", "\x01", R"("\u{1}")"},
      {"ESC", "\x1b[0m", R"("\u{1b}[0m")"},
      {"US", "\x1f", R"("\u{1f}")"},
      {"DEL", "\x7f", R"("\u{7f}")"},
      {"U+0080", "\xc2\x80", R"("\u{80}")"},
      {"U+009F", "\xc2\x9f", R"("\u{9f}")"},
      {"U+00A0 unchanged", "\xc2\xa0", "\"\xc2\xa0\""},
      {"U+0100 unchanged", "\xc4\x80", "\"\xc4\x80\""},
      {"non-ASCII text unchanged", "gr\xc3\xbc\xc3\x9f",
       "\"gr\xc3\xbc\xc3\x9f\""},
      {"space and tilde unchanged", " ~", R"(" ~")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteForDebug(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace tarnwick::proxy
