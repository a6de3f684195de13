/*
 * Checks the text Validator builds from recorded failures, and the answers of RuleFile and
 * RuleNoNul for real files, links, directories and strings with an embedded NUL.
 */
#include "common/validate.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_support.hpp"

namespace quorl {
namespace {

TEST(Validator, OneLinePerFailureInOrder) {
  Validator v;
  // With nothing recorded the result is ok, and the same object still takes failures afterwards.
  EXPECT_TRUE(v.Finish().ok());
  v.Fail("Args.CommonAgentArgs.CommonArgs.TlsConfig", "TlsConfig", "required");
  v.Fail("Args.LvUri", "LvUri", "uri");
  const Status s = v.Finish();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(),
            "Key: 'Args.CommonAgentArgs.CommonArgs.TlsConfig' Error:Field validation for 'TlsConfig' failed on the "
            "'required' tag\n"
            "Key: 'Args.LvUri' Error:Field validation for 'LvUri' failed on the 'uri' tag");
}

TEST(RuleFile, ExistingNonDirectoryFollowingLinks) {
  test::ScopedTempDir dir;
  test::WriteFile(dir.File("f"), "x");
  ASSERT_EQ(::symlink(dir.File("f").c_str(), dir.File("link").c_str()), 0);
  // symlink() does not need its target to exist, so this link can be made dangling from the start.
  ASSERT_EQ(::symlink(dir.File("missing").c_str(), dir.File("dangling").c_str()), 0);
  EXPECT_TRUE(RuleFile(dir.File("f")));
  EXPECT_TRUE(RuleFile(dir.File("link")));
  EXPECT_TRUE(RuleFile("/dev/null"));
  EXPECT_FALSE(RuleFile(dir.Path()));
  EXPECT_FALSE(RuleFile(dir.File("missing")));
  EXPECT_FALSE(RuleFile(dir.File("dangling")));
  EXPECT_FALSE(RuleFile(""));
  // The system would look up only the part before the NUL.
  EXPECT_FALSE(RuleFile(dir.File("f") + std::string(1, '\0') + ".missing"));
  // The length is given because the literal alone would stop at the NUL.
  EXPECT_FALSE(RuleNoNul(std::string("a\0b", 3)));
  EXPECT_TRUE(RuleNoNul("a"));
}

}  // namespace
}  // namespace quorl
