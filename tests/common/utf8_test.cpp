#include "common/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quorl {
namespace {

// The two rules agree on well-formed text and on bytes that start nothing, and
// differ only after the lead bytes 0xE0, 0xED, 0xF0 and 0xF4.
TEST(Utf8SequenceLength, UnderBothRules) {
  const struct {
    std::string bytes;
    std::size_t wellFormed;
    std::size_t bytePattern;
  } cases[] = {
      {"A", 1, 1},
      {std::string(1, '\0'), 1, 1},
      {"\x7F", 1, 1},
      {"\xC3\xA9x", 2, 2},         // U+00E9
      {"\xE2\x82\xAC", 3, 3},      // U+20AC
      {"\xED\x9F\xBF", 3, 3},      // U+D7FF, the last before the surrogates
      {"\xEE\x80\x80", 3, 3},      // U+E000, the first after them
      {"\xF0\x9F\x98\x80", 4, 4},  // U+1F600
      {"\xF4\x8F\xBF\xBF", 4, 4},  // U+10FFFF
      {"\xE0\x80\xAF", 0, 3},      // overlong "/"
      {"\xE0\x9F\xBF", 0, 3},      // overlong U+07FF
      {"\xED\xA0\x80", 0, 3},      // U+D800, a surrogate
      {"\xED\xBF\xBF", 0, 3},      // U+DFFF
      {"\xF0\x80\x80\xAF", 0, 4},  // overlong "/"
      {"\xF0\x8F\xBF\xBF", 0, 4},  // overlong U+FFFF
      {"\xF4\x90\x80\x80", 0, 4},  // beyond U+10FFFF
      {"\xC0\xAF", 0, 0},          // overlong two-byte forms have no lead byte
      {"\xC1\xBF", 0, 0},
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\x80", 0, 0},  // a continuation byte alone
      {"\xC3", 0, 0},  // cut short
      {"\xE2\x82", 0, 0},
      {"\xF0\x9F\x98", 0, 0},
      {"\xC3\x41", 0, 0},  // broken
      {"\xE2\x82\x41", 0, 0},
      {"\xF0\x9F\x98\x41", 0, 0},
      {"\xE0\xC0\x80", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(Utf8SequenceLength(c.bytes, Utf8Rule::WellFormed), c.wellFormed);
    EXPECT_EQ(Utf8SequenceLength(c.bytes, Utf8Rule::BytePattern), c.bytePattern);
  }
}

}  // namespace
}  // namespace quorl
