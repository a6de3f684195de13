/*
 * Checks how Format replaces %v with its arguments in order, and what it writes when their number
 * does not match.
 */
#include "common/format.hpp"

#include <gtest/gtest.h>

namespace quorl {
namespace {

TEST(Format, FillsPlaceholdersInOrder) {
  EXPECT_EQ(Format("getVMs: Found %v VMs.", 3), "getVMs: Found 3 VMs.");
  EXPECT_EQ(Format("a %v b %v", std::string("x"), Error("e")), "a x b e");
  EXPECT_EQ(Format("%v", 4294967295u), "4294967295");
  EXPECT_EQ(Format("100%% %v", "done"), "100% done");
}

TEST(Format, WithoutArgumentsKeepsTheFormatUnchanged) {
  // Without arguments nothing is interpreted, not even a lone percent sign.
  EXPECT_EQ(Format("50% %v"), "50% %v");
}

TEST(Format, MarksMissingAndExtraArguments) {
  EXPECT_EQ(Format("%v and %v", 1), "1 and %!v(MISSING)");
  EXPECT_EQ(Format("x", 1), "x%!(EXTRA 1)");
}

}  // namespace
}  // namespace quorl
