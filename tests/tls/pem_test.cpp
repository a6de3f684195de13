// The PEM decoder: which blocks a text holds, with their types, headers and
// bytes, on ordinary and on hostile text.

#include "tls/pem.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorl::tls {
namespace {

// Every block the decoder hands over for `text`, in order.
std::vector<PemBlock> Blocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  static_cast<void>(ForEachPemBlock(text, [&blocks](PemBlock& block) {
    blocks.push_back(std::move(block));
    return OkStatus();
  }));
  return blocks;
}

TEST(PemTest, DecodesBlocksInOrderWithTypesAsWritten) {
  const std::string text =
      "-----BEGIN Foo-----\nAQID\n-----END Foo-----\n"
      "junk -----BEGIN BAR-----\nAQID\n-----END BAR-----\n"  // BEGIN not at a line start
      "-----BEGIN EMPTY-----\n-----END EMPTY-----\n"
      "-----BEGIN HDR-----\r\nProc-Type: 4,ENCRYPTED\r\n\r\nBA==\r\n-----END HDR-----   \r\n"
      "-----BEGIN BAD-----\nAQ=D\n-----END BAD-----\n"
      "-----BEGIN MISMATCH-----\nAQID\n-----END OTHER-----\n"
      "-----BEGIN LAST-----\nAQ\nI=\n-----END LAST-----";
  const auto blocks = Blocks(text);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].type, "Foo");
  EXPECT_EQ(blocks[0].bytes, std::string("\x01\x02\x03"));
  EXPECT_EQ(blocks[1].type, "EMPTY");
  EXPECT_EQ(blocks[1].bytes, "");
  EXPECT_EQ(blocks[2].type, "HDR");
  ASSERT_EQ(blocks[2].headers.size(), 1u);
  EXPECT_EQ(blocks[2].headers[0].second, "4,ENCRYPTED");
  EXPECT_EQ(blocks[2].bytes, std::string("\x04"));
  EXPECT_EQ(blocks[3].type, "LAST");
  EXPECT_EQ(blocks[3].bytes, std::string("\x01\x02"));
}

// Text shaped to make a decoder search the rest of the buffer once per BEGIN
// line. The blocks found are the ones a reader of the text would find, and the
// valid block at the end of each shape is still found.
TEST(PemTest, HostileShapesGiveTheirBlocks) {
  constexpr std::size_t kLines = 50000;
  const auto repeat = [](const std::string& line) {
    std::string text;
    for (std::size_t i = 0; i < kLines; ++i) text += line;
    return text;
  };
  const std::string valid = "-----BEGIN V-----\nAQID\n-----END V-----\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> types;
    std::size_t headers;  // of the first block
  } const cases[] = {
      {"BEGIN lines only", repeat("-----BEGIN X-----\n"), {}, 0},
      {"BEGIN lines, then a block", repeat("-----BEGIN X-----\n") + valid, {"V"}, 0},
      // Only the last BEGIN line meets the END line with nothing in between.
      {"BEGIN lines, then one END line", repeat("-----BEGIN X-----\n") + "-----END X-----\n", {"X"}, 0},
      {"unterminated blocks, then a block", repeat("-----BEGIN X-----\nAQID\n") + valid, {"V"}, 0},
      // Every later BEGIN line holds a colon, so it is a header line of the first.
      {"BEGIN lines read as headers", repeat("-----BEGIN X:-----\n") + "AQID\n-----END X:-----\n", {"X:"}, kLines - 1},
      {"one END line with a long blank tail", repeat("-----BEGIN X-----\n") + "-----END X-----" + std::string(kLines, ' '),
       {"X"}, 0},
      {"one END line with a stray tail", repeat("-----BEGIN X-----\n") + "-----END X----- x", {}, 0},
  };
  for (const auto& c : cases) {
    const auto blocks = Blocks(c.text);
    std::vector<std::string> types;
    for (const auto& b : blocks) types.push_back(b.type);
    EXPECT_EQ(types, c.types) << c.name;
    if (!blocks.empty()) {
      EXPECT_EQ(blocks[0].headers.size(), c.headers) << c.name;
      EXPECT_EQ(blocks[0].bytes, c.types[0] == "V" || c.types[0] == "X:" ? std::string("\x01\x02\x03") : "") << c.name;
    }
  }
}

}  // namespace
}  // namespace quorl::tls
