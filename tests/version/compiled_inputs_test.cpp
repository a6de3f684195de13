#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "version/build_inputs.hpp"
#include "version/version.hpp"

namespace quorl::version {
namespace {

// Runs git in the source tree that this program was built from.
test::ProcessResult Git(std::vector<std::string> args) {
  std::vector<std::string> argv = {QUORL_GIT, "--no-optional-locks", "-C", QUORL_SOURCE_DIR};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::RunProcess(argv);
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(CompiledInputs, VersionReadsThem) {
  const BuildInputs in = CompiledBuildInputs();
  const VersionResult r = Version();
  EXPECT_EQ(r.info.raw.at("hash"), in.commitHash);
  EXPECT_EQ(r.info.raw.at("tag"), in.version);
  EXPECT_EQ(r.info.raw.at("time"), in.buildTime);
  EXPECT_EQ(r.info.raw.at("host"), in.buildHost);
  EXPECT_TRUE(in.isDirty == "0" || in.isDirty == "1") << in.isDirty;
  EXPECT_FALSE(in.repoUri.empty());
  // The build writes the time as a count of seconds, so it always parses.
  EXPECT_TRUE(ParseDecimal(in.buildTime).ok()) << in.buildTime;
  EXPECT_TRUE(r.status.ok()) << r.status.error().Text();
}

// The compiled inputs describe a commit of this checkout. Later commits may have
// been made since the build, so everything is checked against the compiled
// commit rather than against the current HEAD.
TEST(CompiledInputs, MatchTheGitCheckout) {
  if (std::string(QUORL_GIT).empty()) GTEST_SKIP() << "git is not installed";
  if (!std::string(QUORL_BUILD_GIT_OVERRIDES).empty()) {
    GTEST_SKIP() << "the build fixed " << QUORL_BUILD_GIT_OVERRIDES;
  }
  const test::ProcessResult top = Git({"rev-parse", "--show-toplevel"});
  if (top.status != 0 || std::filesystem::canonical(Trimmed(top.out)) != std::filesystem::canonical(QUORL_SOURCE_DIR)) {
    GTEST_SKIP() << "the source tree is not a git checkout";
  }

  const BuildInputs in = CompiledBuildInputs();
  EXPECT_EQ(in.sourceControl, "git");
  ASSERT_FALSE(in.commitHash.empty());
  EXPECT_EQ(Git({"merge-base", "--is-ancestor", in.commitHash, "HEAD"}).status, 0)
      << in.commitHash << " is not a commit on the current branch";
  ASSERT_FALSE(in.commitShort.empty());
  EXPECT_EQ(in.commitHash.rfind(in.commitShort, 0), 0u) << in.commitShort;
  EXPECT_EQ(Trimmed(Git({"rev-parse", "--verify", in.commitShort + "^{commit}"}).out), in.commitHash);

  const test::ProcessResult tag = Git({"describe", "--tags", "--abbrev=0", in.commitHash});
  if (tag.status != 0) {
    EXPECT_EQ(in.version, "");
    EXPECT_EQ(in.numCommitsAfterTag, "0");
  } else {
    EXPECT_EQ(in.version, Trimmed(tag.out));
    EXPECT_EQ(in.numCommitsAfterTag,
              Trimmed(Git({"rev-list", "--count", "refs/tags/" + in.version + ".." + in.commitHash}).out));
  }

  // The short version follows from the inputs the same way in the program.
  const VersionResult r = Version();
  if (in.version.empty()) {
    EXPECT_EQ(r.info.Short().rfind("git-" + in.commitHash, 0), 0u) << r.info.Short();
  } else {
    EXPECT_EQ(r.info.Short().rfind(in.version, 0), 0u) << r.info.Short();
  }
}

}  // namespace
}  // namespace quorl::version
