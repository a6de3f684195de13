/*
 * Checks how paths are made absolute and cleaned. ResolvePath rewrites its argument in place,
 * expanding a leading ~ or ~user from the user database and putting other relative paths under the
 * working directory; on failure the argument keeps its old text. CleanPath does the purely textual
 * part, and the tests also use it to build expected values.
 */
#include "common/resolve_path.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_support.hpp"

namespace quorl {
namespace {

// Gives an empty string when the working directory cannot be read.
std::string Cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// The database entry is cleaned because ResolvePath returns cleaned paths; a missing entry gives
// an empty string, which the callers assert against.
std::string HomeOf(const passwd* pw) { return pw != nullptr ? CleanPath(pw->pw_dir) : std::string(); }

// Takes a copy because ResolvePath changes its argument.
std::string Resolved(std::string path) {
  const Status s = ResolvePath(path);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return path;
}

TEST(ResolvePath, EmptyPathFails) {
  std::string path;
  const Status s = ResolvePath(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "empty path");
  EXPECT_EQ(path, "");
}

TEST(ResolvePath, HomeOfCurrentUserFromUserDatabase) {
  const std::string home = HomeOf(::getpwuid(::getuid()));
  ASSERT_FALSE(home.empty());
  // The user database decides, not the environment.
  ::setenv("HOME", "/nonexistent-home-from-env", 1);
  // The environment now names a different home, so a lookup through HOME would fail these
  // comparisons.
  EXPECT_EQ(Resolved("~"), home);
  EXPECT_EQ(Resolved("~/"), home);
  EXPECT_EQ(Resolved("~/a//b/../c"), CleanPath(home + "/a/c"));
}

TEST(ResolvePath, HomeOfNamedUser) {
  const std::string rootHome = HomeOf(::getpwnam("root"));
  ASSERT_FALSE(rootHome.empty());
  EXPECT_EQ(Resolved("~root"), rootHome);
  EXPECT_EQ(Resolved("~root/.quorl/client.pem"), CleanPath(rootHome + "/.quorl/client.pem"));
}

TEST(ResolvePath, UnknownUserReturnsLookupErrorAndKeepsPath) {
  for (const std::string input : {"~nosuchuser-q4/a", "~nosuchuser-q4", "~~/x"}) {
    std::string path = input;
    const Status s = ResolvePath(path);
    ASSERT_FALSE(s.ok()) << input;
    // Takes the name between the tilde and the first slash: in "~nosuchuser-q4/a" the slash is at
    // index 14, so 13 characters are taken. Without a slash the rest of the text is the name.
    const std::string user = input.substr(1, input.find('/') == std::string::npos ? std::string::npos
                                                                                   : input.find('/') - 1);
    EXPECT_EQ(s.error().Text(), "user: unknown user " + user);
    EXPECT_EQ(path, input);
  }
}

TEST(ResolvePath, RelativeAndAbsoluteCleaned) {
  const std::string cwd = Cwd();
  // Going above the root stays at the root, so "/a/../../b" gives "/b". A tilde that is not the
  // first character is an ordinary one.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"x/./y", CleanPath(cwd + "/x/y")},
      {".", cwd},
      {"a/..", cwd},
      {"../sibling", CleanPath(cwd + "/../sibling")},
      {"/etc/agent/client.pem", "/etc/agent/client.pem"},
      {"/etc//agent/./client.pem/", "/etc/agent/client.pem"},
      {"/a/../../b", "/b"},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"a~/b", CleanPath(cwd + "/a~/b")},
  };
  for (const auto& c : cases) EXPECT_EQ(Resolved(c.in), c.want) << c.in;
}

TEST(ResolvePath, SymbolicLinksAreNotFollowed) {
  test::ScopedTempDir dir;
  test::WriteFile(dir.File("target"), "");
  ASSERT_EQ(::mkdir(dir.File("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.File("real").c_str(), dir.File("link").c_str()), 0);
  EXPECT_EQ(Resolved(dir.File("link") + "/../x"), dir.File("x"));
  // Following the link would give the path of "real" instead.
  EXPECT_EQ(Resolved(dir.File("link")), dir.File("link"));
  // Neither the file nor its directory has to exist.
  EXPECT_EQ(Resolved(dir.File("missing/file")), dir.File("missing/file"));
}

TEST(CleanPath, Lexical) {
  // In "a/../../b" the first ".." cancels "a" and the second has nothing left to cancel, so it
  // stays: "../b".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"a/b/../..", "."},  {"../../a", "../../a"}, {"a/../../b", "../b"},
      {"a//b/./c/", "a/b/c"}, {"/a/b/..", "/a"}, {"/./", "/"},          {"...", "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quorl
