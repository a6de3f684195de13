/*
 * Compares the text a build record prints with reports written out in full here. Each table row
 * goes through VersionFrom, and then Short(), Detail() and Meta() are checked against literal
 * strings. The expected reports share their pieces: kTaggedClean for the head, kBuiltBy for the
 * build part, and ToolchainLine() at the end because it depends on the compiler in use. Changing a
 * shared label or the order of lines therefore breaks several rows at once. The build time
 * fallback has its own test, since the table uses one fixed time.
 */
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "version/build_info.hpp"
#include "version/version.hpp"

namespace quorl::version {
namespace {

// Has no digits in common with the start of the short hash "abc1234" in Inputs, so a report that
// prints one where the other belongs fails.
constexpr const char* kHash = "9f8e7d6c5b4a39281706f5e4d3c2b1a098765432";

// The last line of every report, from the compiler that built this test.
std::string ToolchainLine() {
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so it has to be tested for first; the other order would expect
  // a GCC line from a Clang build.
  return "Clang Version: " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__) + "\n";
#else
  return "GCC Version: " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__) + "\n";
#endif
}

struct Case {
  const char* name;
  BuildInputs in;
  // Expected from Short(), and also the first line of the detail text in each row.
  std::string short_version;
  std::string detail;  // without the toolchain line, which the test appends
};

// The defaults describe a plain build by alice without sudo, so a row names only what differs from
// that.
BuildInputs Inputs(const char* tag, const char* commits, const char* dirty, const char* user = "alice",
                   const char* sudo_user = "") {
  // Values are matched by position and all of them are text, so two swapped entries would still
  // compile and only show up as wrong reports.
  return BuildInputs{"https://example.org/quorl.git",
                     "git",
                     tag,
                     kHash,
                     "abc1234",
                     commits,
                     dirty,
                     "1700000000",
                     user,
                     sudo_user,
                     "build01"};
}

// The report of a clean build of tag v2.0.1 up to its build part.
const std::string kTaggedClean =
    "v2.0.1\n\n"
    "====\nSource Control: git\nRepo URI: https://example.org/quorl.git\n"
    "Version: v2.0.1\n"
    "# of Commits Since v2.0.1: 0\n"
    "Uncommitted/Unstaged Changes: no (clean build)\n"
    "====\nMajor: 2\nMinor: 0\nPatch: 1\n"
    "====\n";

// 1700000000 seconds after the Unix epoch is 2023-11-14 22:13:20 UTC. The sudo row can't use this
// piece because it has two user lines.
const std::string kBuiltBy =
    "Build User: alice\n"
    "Build Time: 2023-11-14 22:13:20 +0000 UTC\n"
    "Build Host: build01\n";

TEST(Report, ShortVersionAndDetail) {
  const std::string h = kHash;
  // Rows differ in more than the version. A tagged build without later commits prints "Version"
  // and no hash, while four commits turn that into "Version Base" plus the full hash. An untagged
  // build prints the hash too, counts commits since the short hash, and has no number section.
  const Case cases[] = {
      {"tagged", Inputs("v2.0.1", "0", "0"), "v2.0.1", kTaggedClean + kBuiltBy},
      {"post-tag", Inputs("v2.0.1", "4", "0"), "v2.0.1-abc1234+4",
       "v2.0.1-abc1234+4\n\n"
       "====\nSource Control: git\nRepo URI: https://example.org/quorl.git\n"
       "Version Base: v2.0.1\nCommit Hash: " +
           h +
           "\n"
           "# of Commits Since v2.0.1: 4\n"
           "Uncommitted/Unstaged Changes: no (clean build)\n"
           "====\nMajor: 2\nMinor: 0\nPatch: 1\n"
           "====\n" +
           kBuiltBy},
      {"dirty", Inputs("v2.0.1", "0", "1"), "v2.0.1+0.dirty",
       "v2.0.1+0.dirty\n\n"
       "====\nSource Control: git\nRepo URI: https://example.org/quorl.git\n"
       "Version: v2.0.1\n"
       "# of Commits Since v2.0.1: 0\n"
       "Uncommitted/Unstaged Changes: yes (dirty/monkeypatched build)\n"
       "====\nMajor: 2\nMinor: 0\nPatch: 1\n"
       "====\n" +
           kBuiltBy},
      {"untagged", Inputs("", "0", "0"), "git-" + h,
       "git-" + h +
           "\n\n"
           "====\nSource Control: git\nRepo URI: https://example.org/quorl.git\n"
           "Version: (Unversioned)\nCommit Hash: " +
           h +
           "\n"
           "# of Commits Since abc1234: 0\n"
           "Uncommitted/Unstaged Changes: no (clean build)\n"
           "====\n" +
           kBuiltBy},
      {"untagged dirty", Inputs("", "0", "1"), "git-" + h + "+0.dirty",
       "git-" + h +
           "+0.dirty\n\n"
           "====\nSource Control: git\nRepo URI: https://example.org/quorl.git\n"
           "Version: (Unversioned)\nCommit Hash: " +
           h +
           "\n"
           "# of Commits Since abc1234: 0\n"
           "Uncommitted/Unstaged Changes: yes (dirty/monkeypatched build)\n"
           "====\n" +
           kBuiltBy},
      {"sudo", Inputs("v2.0.1", "0", "0", "root", "alice"), "v2.0.1",
       kTaggedClean +
           "Real Build User: alice\nSudo Build User: root\n"
           "Build Time: 2023-11-14 22:13:20 +0000 UTC\n"
           "Build Host: build01\n"},
      // The same user on both sides, as when a root shell runs sudo, is no sudo build.
      {"sudo to self", Inputs("v2.0.1", "0", "0", "alice", "alice"), "v2.0.1", kTaggedClean + kBuiltBy},
      // A tag that is no semantic version still gets its number section, with zeros.
      {"tag without v", Inputs("2.0.1", "0", "0"), "2.0.1",
       "2.0.1\n\n"
       "====\nSource Control: git\nRepo URI: https://example.org/quorl.git\n"
       "Version: 2.0.1\n"
       "# of Commits Since 2.0.1: 0\n"
       "Uncommitted/Unstaged Changes: no (clean build)\n"
       "====\nMajor: 0\nMinor: 0\nPatch: 0\n"
       "====\n" +
           kBuiltBy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VersionResult r = VersionFrom(c.in);
    // ASSERT leaves the whole test at the first row with an error, whereas the EXPECT checks below
    // let later rows run.
    ASSERT_TRUE(r.status.ok()) << r.status.error().Text();
    EXPECT_EQ(r.info.Short(), c.short_version);
    EXPECT_EQ(r.info.Detail(), c.detail + ToolchainLine());
    // The report ends with the build part.
    const std::string meta = r.info.Meta();
    // Compares the last meta.size() characters: a report of 300 characters with a build part of
    // 100 is cut at 200.
    EXPECT_EQ(r.info.Detail().substr(r.info.Detail().size() - meta.size()), meta);
  }
}

// An empty time and an unreadable one must print alike. The status is not checked here; v1.0.0 is
// a valid version, and for those a bad time raises no error, as the error table in
// version_test.cpp shows.
TEST(Report, MissingOrMalformedBuildTimePrintsTheZeroTime) {
  for (const char* time : {"", "soon"}) {
    SCOPED_TRACE(std::string("time \"") + time + "\"");
    BuildInputs in = Inputs("v1.0.0", "0", "0");
    in.buildTime = time;
    // Empty user and host keep their labels, each followed by a single space and nothing else.
    in.buildUser = "";
    in.buildHost = "";
    EXPECT_EQ(VersionFrom(in).info.Meta(),
              "Build User: \nBuild Time: 0001-01-01 00:00:00 +0000 UTC\nBuild Host: \n" + ToolchainLine());
  }
}

}  // namespace
}  // namespace quorl::version
