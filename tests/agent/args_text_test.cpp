/*
 * Checks quoting and unquoting of C-style string literals from both sides: tables of literals go
 * to Unquote, which yields text or no value, and the output of QuoteText is compared exactly and
 * then fed back through Unquote.
 */
#include "agent/args_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/quote.hpp"

namespace quorl::agent::text {
namespace {

TEST(Unquote, Escapes) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("")", ""},
      {R"("plain text")", "plain text"},
      {R"("\a\b\f\n\r\t\v\\\"\'")", "\a\b\f\n\r\t\v\\\"'"},
      {R"("\x41\x7e\xff")", "A~\xff"},
      {R"("\101\000\377")", std::string("A\0\xff", 3)},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\U0001F600\U00000041")", "\xF0\x9F\x98\x80" "A"},
      {R"("it's")", "it's"},
      {"\"\xC3\xA9\t\"", "\xC3\xA9\t"},
  };
  for (const auto& [quoted, want] : cases) {
    const auto got = Unquote(quoted);
    ASSERT_TRUE(got.has_value()) << quoted;
    EXPECT_EQ(*got, want) << quoted;
  }
}

TEST(Unquote, RejectsWhatIsNotOneLiteral) {
  for (const char* bad : {"\"", "\"abc", "abc\"", "\"a\"b\"", "\"a\"\"", "\"\\\"", "\"\\q\"", "\"\\x4\"",
                          "\"\\xg0\"", "\"\\400\"", "\"\\18\"", "\"\\1\"", "\"\\u12\"", "\"\\uD800\"",
                          "\"\\U00110000\"", "\"\\U0001F60\"", "\"line\nfeed\"", "'single'", ""}) {
    EXPECT_FALSE(Unquote(bad).has_value()) << bad;
  }
}

TEST(Quote, EscapesAndRoundTrips) {
  EXPECT_EQ(QuoteText("plain"), "\"plain\"");
  // The explicit length 9 keeps the final NUL byte, which a plain C string would lose.
  EXPECT_EQ(QuoteText(std::string("a\"b\\c\n\x01\x7f\0", 9)), "\"a\\\"b\\\\c\\n\\x01\\x7f\\x00\"");
  for (const std::string value : {"", "a\tb", "\xC3\xA9 x", "\"\\"}) {
    EXPECT_EQ(Unquote(QuoteText(value)), value);
  }
}

}  // namespace
}  // namespace quorl::agent::text
