#include "version/version.hpp"

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace quorl::version {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr const char* kHash = "9f8e7d6c5b4a39281706f5e4d3c2b1a098765432";

BuildInputs Inputs(std::string tag, std::string commits, std::string dirty) {
  BuildInputs in;
  in.repoUri = "(unknown)";
  in.sourceControl = "git";
  in.version = std::move(tag);
  in.commitHash = kHash;
  in.commitShort = "abc1234";
  in.numCommitsAfterTag = std::move(commits);
  in.isDirty = std::move(dirty);
  in.buildTime = "1700000000";
  in.buildUser = "alice";
  in.buildHost = "build01";
  return in;
}

TEST(Version, ShortVersionAndNumbers) {
  struct Case {
    const char* tag;
    const char* commits;
    const char* dirty;
    std::string short_version;
    const char* pre;
    const char* build;
    std::uint64_t major, minor, patch;
  };
  const std::string h = kHash;
  const Case cases[] = {
      {"v2.0.1", "0", "0", "v2.0.1", "", "", 2, 0, 1},
      {"v2.0.1", "4", "0", "v2.0.1-abc1234+4", "abc1234", "4", 2, 0, 1},
      {"v2.0.1", "0", "1", "v2.0.1+0.dirty", "", "0.dirty", 2, 0, 1},
      {"v2.0.1", "4", "1", "v2.0.1-abc1234+4.dirty", "abc1234", "4.dirty", 2, 0, 1},
      {"v2.1", "0", "0", "v2.1", "", "", 2, 1, 0},
      {"v3", "0", "0", "v3", "", "", 3, 0, 0},
      {"", "0", "0", "git-" + h, kHash, "", 0, 0, 0},
      {"", "0", "1", "git-" + h + "+0.dirty", kHash, "0.dirty", 0, 0, 0},
      {"", "2", "0", "git-" + h + "+2", kHash, "2", 0, 0, 0},
      // Without the leading "v" the tag is no semantic version.
      {"2.0.1", "0", "0", "2.0.1", "", "", 0, 0, 0},
      // A shorthand tag followed by commits cannot carry a pre-release part.
      {"v2.1", "4", "0", "v2.1-abc1234+4", "abc1234", "4", 0, 0, 0},
      // The tag's own pre-release part is kept; the patch number comes before it.
      {"v1.2.3-rc.1", "0", "0", "v1.2.3-rc.1", "", "", 1, 2, 3},
      {"v1.2.3-rc.1", "2", "0", "v1.2.3-rc.1-abc1234+2", "abc1234", "2", 1, 2, 3},
      // Only "1" means dirty.
      {"v2.0.1", "0", "true", "v2.0.1", "", "", 2, 0, 1},
      {"v2.0.1", "0", "yes", "v2.0.1", "", "", 2, 0, 1},
      {"v2.0.1", "0", "", "v2.0.1", "", "", 2, 0, 1},
      // A count that does not parse counts as no commits.
      {"v2.0.1", " 4", "0", "v2.0.1", "", "", 2, 0, 1},
      {"v2.0.1", "-3", "0", "v2.0.1", "", "", 2, 0, 1},
      {"v2.0.1", "+4", "0", "v2.0.1-abc1234+4", "abc1234", "4", 2, 0, 1},
      // A valid version whose number is too large for 64 bits leaves that number 0.
      {"v18446744073709551616.2.3", "0", "0", "v18446744073709551616.2.3", "", "", 0, 2, 3},
      {"v1.2.18446744073709551615", "0", "0", "v1.2.18446744073709551615", "", "", 1, 2, 18446744073709551615u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("tag \"") + c.tag + "\", commits \"" + c.commits + "\", dirty \"" + c.dirty + "\"");
    const VersionResult r = VersionFrom(Inputs(c.tag, c.commits, c.dirty));
    EXPECT_EQ(r.info.Short(), c.short_version);
    EXPECT_EQ(r.info.Pre, c.pre);
    EXPECT_EQ(r.info.Build, c.build);
    EXPECT_EQ(r.info.Major, c.major);
    EXPECT_EQ(r.info.Minor, c.minor);
    EXPECT_EQ(r.info.Patch, c.patch);
  }
}

TEST(Version, AllDigitShortHashWithLeadingZeroIsNoSemanticVersion) {
  BuildInputs in = Inputs("v2.0.1", "4", "0");
  in.commitShort = "0123456";
  const VersionResult r = VersionFrom(in);
  EXPECT_EQ(r.info.Short(), "v2.0.1-0123456+4");
  EXPECT_EQ(r.info.Major, 0u);
  EXPECT_EQ(r.info.Patch, 0u);
  EXPECT_TRUE(r.status.ok());  // the build time parses
}

TEST(Version, CopiesTheInputsIntoRawAndTheTextFields) {
  BuildInputs in = Inputs("v2.0.1", "4", "1");
  in.repoUri = "https://example.org/quorl.git";
  in.buildSudoUser = "bob";
  const VersionResult r = VersionFrom(in);
  const std::map<std::string, std::string> want = {
      {"repoUri", "https://example.org/quorl.git"},
      {"sourceControl", "git"},
      {"tag", "v2.0.1"},
      {"hash", kHash},
      {"shortHash", "abc1234"},
      {"postTagCommits", "4"},
      {"dirty", "1"},
      {"time", "1700000000"},
      {"user", "alice"},
      {"sudoUser", "bob"},
      {"host", "build01"},
  };
  EXPECT_EQ(r.info.raw, want);
  EXPECT_EQ(r.info.RepoURI, "https://example.org/quorl.git");
  EXPECT_EQ(r.info.SourceControl, "git");
  EXPECT_EQ(r.info.TagVersion, "v2.0.1");
  EXPECT_EQ(r.info.CommitHash, kHash);
  EXPECT_EQ(r.info.CommitId, "abc1234");
  EXPECT_EQ(r.info.PostTagCommits, 4u);
  EXPECT_TRUE(r.info.Dirty);
  EXPECT_EQ(r.info.BuildTime, sys_seconds{seconds{1700000000}});
  EXPECT_EQ(r.info.BuildUser, "alice");
  EXPECT_EQ(r.info.RealBuildUser, "bob");
  EXPECT_EQ(r.info.BuildHost, "build01");
  EXPECT_EQ(r.info.ToolchainVersion, CompilerVersion());
  EXPECT_FALSE(r.info.ToolchainVersion.empty());
}

// Every row of the rules that decide the error: the short version's validity
// first, then the build time text, then the commit count text.
TEST(Version, ErrorTable) {
  struct Case {
    const char* tag;  // "v2.0.1" gives a valid short version, "" an invalid one
    const char* time;
    const char* commits;
    const char* error;  // empty: none
    std::uint64_t post_tag_commits;
    std::int64_t build_time;
  };
  constexpr std::int64_t kZero = -62135596800;
  const Case cases[] = {
      // A valid short version never fails.
      {"v2.0.1", "12x", "3x", "", 0, kZero},
      {"v2.0.1", "", "3x", "", 0, kZero},
      {"v2.0.1", "99999999999999999999", "", "", 0, kZero},
      // Invalid short version, build time present and parsing: none, whatever the count.
      {"", "1700000000", "3x", "", 0, 1700000000},
      {"", "1700000000", "5", "", 5, 1700000000},
      {"", "-1", "", "", 0, -1},
      // Invalid short version, build time present but malformed: the time's error.
      {"", "12x", "5", "parsing \"12x\": invalid syntax", 5, kZero},
      {"", "12x", "3x", "parsing \"12x\": invalid syntax", 0, kZero},
      {"", " 1700000000", "", "parsing \" 1700000000\": invalid syntax", 0, kZero},
      {"", "1700000000\n", "", "parsing \"1700000000\\n\": invalid syntax", 0, kZero},
      {"", "99999999999999999999", "", "parsing \"99999999999999999999\": value out of range", 0, kZero},
      // Invalid short version, no build time: none when the count is empty or parses.
      {"", "", "", "", 0, kZero},
      {"", " \t", "  ", "", 0, kZero},
      {"", "", "7", "", 7, kZero},
      {"", "", "9223372036854775807", "", 9223372036854775807u, kZero},
      // ... and the count's error when it is malformed.
      {"", "", "3x", "parsing \"3x\": invalid syntax", 0, kZero},
      {"", " ", " 3", "parsing \" 3\": invalid syntax", 0, kZero},
      {"", "", "9223372036854775808", "parsing \"9223372036854775808\": value out of range", 0, kZero},
      {"", "", "-3", "parsing \"-3\": value out of range", 0, kZero},
      {"2.0.1", "", "x", "parsing \"x\": invalid syntax", 0, kZero},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("tag \"") + c.tag + "\", time \"" + c.time + "\", commits \"" + c.commits + "\"");
    BuildInputs in = Inputs(c.tag, c.commits, "0");
    in.buildTime = c.time;
    const VersionResult r = VersionFrom(in);
    EXPECT_EQ(r.status.ok() ? "" : r.status.error().Text(), c.error);
    // The record is complete even when an error is given.
    EXPECT_EQ(r.info.PostTagCommits, c.post_tag_commits);
    EXPECT_EQ(r.info.BuildTime, sys_seconds{seconds{c.build_time}});
    EXPECT_EQ(r.info.CommitHash, kHash);
  }
}

TEST(Version, ParseDecimal) {
  struct Case {
    const char* in;
    std::int64_t value;
    const char* error;  // empty: parses to value
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"+7", 7, ""},
      {"-7", -7, ""},
      {"007", 7, ""},
      {"9223372036854775807", 9223372036854775807, ""},
      {"-9223372036854775808", -9223372036854775807 - 1, ""},
      {"9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 0, "parsing \"-9223372036854775809\": value out of range"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"+", 0, "parsing \"+\": invalid syntax"},
      {"--1", 0, "parsing \"--1\": invalid syntax"},
      {"1_000", 0, "parsing \"1_000\": invalid syntax"},
      {"0x10", 0, "parsing \"0x10\": invalid syntax"},
      {"1.5", 0, "parsing \"1.5\": invalid syntax"},
      {"\"1\"\\", 0, "parsing \"\\\"1\\\"\\\\\": invalid syntax"},
      {"1\t\x01", 0, "parsing \"1\\t\\x01\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.in + "\"");
    const Result<std::int64_t> r = ParseDecimal(c.in);
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace quorl::version
