#include "common/error.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace quorl {
namespace {

TEST(CombinedError, JoinsTextsWithOneLineFeed) {
  CombinedError none;
  EXPECT_EQ(none.Text(), "");
  CombinedError one;
  one.Add(Error("a"));
  EXPECT_EQ(one.Text(), "a");
  CombinedError two;
  two.Add(Error("a"));
  two.Add(Error("b"));
  EXPECT_EQ(two.Text(), "a\nb");
}

TEST(Result, HoldsValueOrError) {
  Result<int> good(3);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  Result<int> bad(Error("boom"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "boom");
  EXPECT_FALSE(bad.status().ok());
}

// A status carries no value, so a result is made only from its error: a
// successful status must not become a failure with an empty text.
static_assert(!std::is_constructible_v<Result<int>, Status>);
static_assert(std::is_constructible_v<Result<int>, Error>);

TEST(PathError, NamesOperationPathAndReason) {
  EXPECT_EQ(PathError("open", "/x", ENOENT).Text(), "open /x: No such file or directory");
}

}  // namespace
}  // namespace quorl
