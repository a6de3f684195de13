// Runs the script that the build uses to generate the compiled inputs, against
// git repositories made by the test, and reads the source file it writes.

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace quorl::version {
namespace {

using Fields = std::map<std::string, std::string>;

class BuildInputsScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(QUORL_GIT).empty()) GTEST_SKIP() << "git is not installed";
    src_ = dir_.File("src");
    std::filesystem::create_directories(src_);
    std::filesystem::create_directories(dir_.File("home"));
    out_ = dir_.File("out/build_inputs_generated.cpp");
    std::filesystem::create_directories(dir_.File("out"));
    env_ = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir_.File("home"), "GIT_CONFIG_NOSYSTEM=1", "USER=alice",
            "LC_ALL=C"};
  }

  void Git(std::vector<std::string> args, const std::string& where = {}) {
    std::vector<std::string> argv = {QUORL_GIT,        "-C", where.empty() ? src_ : where, "-c",
                                     "user.name=Test", "-c", "user.email=test@example.org"};
    argv.insert(argv.end(), args.begin(), args.end());
    const test::ProcessResult r = test::RunProcess(argv, &env_);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::string GitOut(std::vector<std::string> args) {
    std::vector<std::string> argv = {QUORL_GIT, "-C", src_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = test::RunProcess(argv, &env_).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  void Commit(const std::string& file, const std::string& content) {
    test::WriteFile(src_ + "/" + file, content);
    Git({"add", file});
    Git({"commit", "-q", "-m", "change " + file});
  }

  // Runs the script with `config` (set() lines for the packager's inputs) and
  // returns its exit status.
  int Run(const std::string& config, const std::vector<std::string>& extra_env = {}) {
    test::WriteFile(dir_.File("config.cmake"), "set(QUORL_GIT_SOURCE_DIR [[" + src_ +
                                                   "]])\nset(QUORL_GIT_EXECUTABLE [[" QUORL_GIT "]])\n" + config);
    std::vector<std::string> env = env_;
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const test::ProcessResult r =
        test::RunProcess({QUORL_CMAKE, "-DQUORL_BUILD_INPUTS_CONFIG=" + dir_.File("config.cmake"),
                          "-DQUORL_BUILD_INPUTS_OUTPUT=" + out_, "-P", QUORL_BUILD_INPUTS_SCRIPT},
                         &env);
    last_err_ = r.err;
    return r.status;
  }

  // The C++ string literals of the generated file, by input name, as written.
  Fields Generated() {
    const std::string text = test::ReadFile(out_);
    static const std::regex field(R"re(/\* (\w+) \*/ ("(?:[^"\\]|\\.)*"),)re");
    Fields f;
    for (std::sregex_iterator it(text.begin(), text.end(), field), end; it != end; ++it) {
      f[(*it)[1]] = (*it)[2];
    }
    return f;
  }

  test::ScopedTempDir dir_;
  std::string src_;
  std::string out_;
  std::vector<std::string> env_;
  std::string last_err_;
};

std::string Lit(const std::string& s) { return "\"" + s + "\""; }

TEST_F(BuildInputsScript, OutsideACheckoutOnlyTheBuildSideIsKnown) {
  ASSERT_EQ(Run("", {"SOURCE_DATE_EPOCH=1700000000"}), 0) << last_err_;
  Fields f = Generated();
  ASSERT_EQ(f.size(), 11u);
  EXPECT_EQ(f["repoUri"], Lit("(unknown)"));
  EXPECT_EQ(f["sourceControl"], Lit(""));
  EXPECT_EQ(f["version"], Lit(""));
  EXPECT_EQ(f["commitHash"], Lit(""));
  EXPECT_EQ(f["commitShort"], Lit(""));
  EXPECT_EQ(f["numCommitsAfterTag"], Lit("0"));
  EXPECT_EQ(f["isDirty"], Lit("0"));
  EXPECT_EQ(f["buildTime"], Lit("1700000000"));
  EXPECT_EQ(f["buildUser"], Lit("alice"));
  EXPECT_EQ(f["buildSudoUser"], Lit(""));
  EXPECT_NE(f["buildHost"], Lit(""));
}

TEST_F(BuildInputsScript, ATreeInsideAnotherRepositoryIsNoCheckout) {
  Git({"init", "-q", dir_.Path()}, dir_.Path());
  test::WriteFile(dir_.File("top.txt"), "x");
  Git({"add", "top.txt"}, dir_.Path());
  Git({"commit", "-q", "-m", "outer"}, dir_.Path());
  ASSERT_EQ(Run(""), 0) << last_err_;
  EXPECT_EQ(Generated()["sourceControl"], Lit(""));
  EXPECT_EQ(Generated()["commitHash"], Lit(""));
}

TEST_F(BuildInputsScript, FollowsTagsCommitsAndDirtyState) {
  Git({"init", "-q", "."});
  // A repository without commits is a checkout with nothing to report yet.
  ASSERT_EQ(Run(""), 0) << last_err_;
  EXPECT_EQ(Generated()["sourceControl"], Lit("git"));
  EXPECT_EQ(Generated()["commitHash"], Lit(""));

  Commit("a.txt", "1");
  ASSERT_EQ(Run(""), 0) << last_err_;
  Fields f = Generated();
  EXPECT_EQ(f["commitHash"], Lit(GitOut({"rev-parse", "HEAD"})));
  EXPECT_EQ(f["commitShort"], Lit(GitOut({"rev-parse", "--short", "HEAD"})));
  EXPECT_EQ(f["version"], Lit(""));
  EXPECT_EQ(f["numCommitsAfterTag"], Lit("0"));
  EXPECT_EQ(f["isDirty"], Lit("0"));

  Git({"tag", "-a", "-m", "release", "v1.2.3"});
  Commit("a.txt", "2");
  Commit("b.txt", "3");
  ASSERT_EQ(Run(""), 0) << last_err_;
  f = Generated();
  EXPECT_EQ(f["version"], Lit("v1.2.3"));
  EXPECT_EQ(f["numCommitsAfterTag"], Lit("2"));
  EXPECT_EQ(f["commitHash"], Lit(GitOut({"rev-parse", "HEAD"})));

  // Untracked files leave the build clean; a changed tracked file makes it dirty.
  test::WriteFile(src_ + "/untracked.txt", "u");
  ASSERT_EQ(Run(""), 0) << last_err_;
  EXPECT_EQ(Generated()["isDirty"], Lit("0"));
  test::WriteFile(src_ + "/a.txt", "changed");
  ASSERT_EQ(Run(""), 0) << last_err_;
  EXPECT_EQ(Generated()["isDirty"], Lit("1"));
}

TEST_F(BuildInputsScript, RewritesTheFileOnlyWhenAnInputChanges) {
  Git({"init", "-q", "."});
  Commit("a.txt", "1");
  ASSERT_EQ(Run(""), 0) << last_err_;
  const std::string first = test::ReadFile(out_);

  // A mark added to the file survives a run that finds nothing new, which shows
  // that the file (and so its build time) was left alone.
  test::WriteFile(out_, first + "// mark\n");
  ASSERT_EQ(Run(""), 0) << last_err_;
  EXPECT_EQ(test::ReadFile(out_), first + "// mark\n");

  Commit("a.txt", "2");
  ASSERT_EQ(Run(""), 0) << last_err_;
  EXPECT_EQ(Generated()["commitHash"], Lit(GitOut({"rev-parse", "HEAD"})));
  EXPECT_EQ(test::ReadFile(out_).find("// mark"), std::string::npos);
}

TEST_F(BuildInputsScript, TheBuildEnvironmentGivesUserSudoUserAndTime) {
  ASSERT_EQ(Run("", {"SUDO_USER=bob", "SOURCE_DATE_EPOCH=0"}), 0) << last_err_;
  Fields f = Generated();
  EXPECT_EQ(f["buildUser"], Lit("alice"));
  EXPECT_EQ(f["buildSudoUser"], Lit("bob"));
  EXPECT_EQ(f["buildTime"], Lit("0"));

  ASSERT_EQ(Run("", {"SOURCE_DATE_EPOCH=1700000000"}), 0) << last_err_;
  EXPECT_EQ(Generated()["buildTime"], Lit("1700000000"));

  // Without SOURCE_DATE_EPOCH the time is the current one, in seconds.
  ASSERT_EQ(Run(""), 0) << last_err_;
  EXPECT_TRUE(std::regex_match(Generated()["buildTime"], std::regex(R"("[1-9][0-9]{9,}")")))
      << Generated()["buildTime"];
}

TEST_F(BuildInputsScript, MalformedSourceDateEpochFailsTheBuild) {
  EXPECT_NE(Run("", {"SOURCE_DATE_EPOCH=yesterday"}), 0);
  EXPECT_NE(last_err_.find("SOURCE_DATE_EPOCH"), std::string::npos) << last_err_;
}

TEST_F(BuildInputsScript, PackagerValuesWinEvenWhenEmpty) {
  Git({"init", "-q", "."});
  Commit("a.txt", "1");
  Git({"tag", "v0.9.0"});
  const std::string config =
      "set(QUORL_REPO_URI [[https://example.org/quorl.git]])\n"
      "set(QUORL_SOURCE_CONTROL [[tarball]])\n"
      "set(QUORL_BUILD_TAG [[v2.0.1]])\n"
      "set(QUORL_BUILD_HASH [[0123456789abcdef0123456789abcdef01234567]])\n"
      "set(QUORL_BUILD_SHORT_HASH [[0123456]])\n"
      "set(QUORL_BUILD_POST_TAG_COMMITS [[4]])\n"
      "set(QUORL_BUILD_DIRTY [[0]])\n"
      "set(QUORL_BUILD_TIME [[1600000000]])\n"
      "set(QUORL_BUILD_USER [[builder]])\n"
      "set(QUORL_BUILD_SUDO_USER [[]])\n"
      "set(QUORL_BUILD_HOST [==[odd \"host\"\\name;?\?/]]@x@${y}\n]==])\n";
  ASSERT_EQ(Run(config, {"SUDO_USER=bob", "SOURCE_DATE_EPOCH=1"}), 0) << last_err_;
  const Fields want = {
      {"repoUri", Lit("https://example.org/quorl.git")},
      {"sourceControl", Lit("tarball")},
      {"version", Lit("v2.0.1")},
      {"commitHash", Lit("0123456789abcdef0123456789abcdef01234567")},
      {"commitShort", Lit("0123456")},
      {"numCommitsAfterTag", Lit("4")},
      {"isDirty", Lit("0")},
      {"buildTime", Lit("1600000000")},
      {"buildUser", Lit("builder")},
      {"buildSudoUser", Lit("")},
      // Quotes, backslashes, question marks (no "??/" may read as a trigraph) and
      // line feeds are escaped; nothing else is expanded.
      {"buildHost", Lit(R"(odd \"host\"\\name;\?\?/]]@x@${y}\n)")},
  };
  EXPECT_EQ(Generated(), want);
}

// The configure step hands the packager's values to the script as set() lines;
// each must read back exactly, whatever brackets, quotes or list separators it holds.
TEST_F(BuildInputsScript, ConfigureStepQuotesPackagerValuesExactly) {
  const std::string module =
      std::filesystem::path(QUORL_BUILD_INPUTS_SCRIPT).replace_filename("BuildInputs.cmake").string();
  test::WriteFile(dir_.File("values.txt"), "a]]b\n]=]c]\n\"q\";x;${y}@z@\\\n]");
  test::WriteFile(dir_.File("roundtrip.cmake"),
                  "include([[" + module +
                      "]])\n"
                      "file(READ [[" +
                      dir_.File("values.txt") +
                      "]] v)\n"
                      "set(text \"\")\n"
                      "_quorl_bracket_set(text V \"${v}\")\n"
                      "_quorl_bracket_set(text E \"\")\n"
                      "_quorl_bracket_set(text W \"x]\")\n"
                      "file(WRITE [[" +
                      dir_.File("set.cmake") +
                      "]] \"${text}\")\n"
                      "unset(v)\n"
                      "include([[" +
                      dir_.File("set.cmake") +
                      "]])\n"
                      "file(WRITE [[" +
                      dir_.File("back.txt") +
                      "]] \"${V}\")\n"
                      "if(NOT DEFINED E OR NOT E STREQUAL \"\" OR NOT W STREQUAL \"x]\")\n"
                      "  message(FATAL_ERROR \"a value did not read back\")\n"
                      "endif()\n");
  const test::ProcessResult r = test::RunProcess({QUORL_CMAKE, "-P", dir_.File("roundtrip.cmake")}, &env_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::ReadFile(dir_.File("back.txt")), test::ReadFile(dir_.File("values.txt")));
}

}  // namespace
}  // namespace quorl::version
