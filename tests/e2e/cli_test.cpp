// The agent's command line as an operator meets it: help, version texts, parse
// errors and the validation failure of a run without options.

#include <gtest/gtest.h>

#include <regex>

#include "e2e/e2e_support.hpp"

namespace quorl::test {
namespace {

// Runs the built agent as a child process in a fresh temporary directory and compares its exit
// status, its two output streams and its log with exact texts. Help and version runs end with
// status 0, while parse and validation failures end with 2 and put their message on the error
// stream. The tests share no state, so they can run in any order.
TEST(Cli, HelpListsOptionsAndEndsWithEmptyLine) {
  ScopedTempDir dir;
  for (const char* flag : {"-h", "--help"}) {
    const AgentRun run = RunAgent({flag}, dir.Path());
    EXPECT_EQ(run.result.status, 0) << flag;
    EXPECT_EQ(run.result.err, "") << flag;
    // rfind with position 0 can match only at the start, so a result of 0 means the output begins
    // with this text.
    EXPECT_EQ(run.result.out.rfind("Usage:\n  quorl_agent [OPTIONS]\n\nApplication Options:\n", 0), 0u) << run.result.out;
    EXPECT_NE(run.result.out.find("\nHelp Options:\n  -h, --help"), std::string::npos);
    // Must stop the test here: on shorter output, size() - 2 below would wrap around and substr
    // would throw.
    ASSERT_GE(run.result.out.size(), 2u);
    EXPECT_EQ(run.result.out.substr(run.result.out.size() - 2), "\n\n");
  }
}

TEST(Cli, HelpStopsParsingBeforeLaterErrors) {
  ScopedTempDir dir;
  // The order matters: -h comes first, so parsing ends before --bogus, which on its own gives
  // status 2.
  const AgentRun run = RunAgent({"-h", "--bogus"}, dir.Path());
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.err, "");
}

TEST(Cli, ShortVersionWinsOverDetail) {
  ScopedTempDir dir;
  const AgentRun shortRun = RunAgent({"-v"}, dir.Path());
  EXPECT_EQ(shortRun.result.status, 0);
  // The last alternative takes any word without spaces, so the firm demand is a single token
  // followed by one newline.
  static const std::regex shortForm(R"(^(v[0-9][^\s]*|git-[0-9a-f]{7,64}[^\s]*|[^\s]+)\n$)");
  EXPECT_TRUE(std::regex_match(shortRun.result.out, shortForm)) << shortRun.result.out;

  const AgentRun both = RunAgent({"-v", "-V"}, dir.Path());
  EXPECT_EQ(both.result.status, 0);
  EXPECT_EQ(both.result.out, shortRun.result.out);
}

TEST(Cli, DetailStartsWithShortVersionAndEndsWithToolchain) {
  ScopedTempDir dir;
  const std::string shortText = RunAgent({"--version"}, dir.Path()).result.out;
  const AgentRun run = RunAgent({"--detail"}, dir.Path());
  EXPECT_EQ(run.result.status, 0);
  const std::string& out = run.result.out;
  // shortText keeps its own newline, so "v1.2\n" here expects "v1.2", an empty line, then "====".
  EXPECT_EQ(out.rfind(shortText + "\n====\nSource Control: ", 0), 0u) << out;
  static const std::regex tail(R"((GCC|Clang) Version: [0-9.]+\n\n$)");
  EXPECT_TRUE(std::regex_search(out, tail)) << out;
}

TEST(Cli, VersionNeedsNoConfigurationAndNoValidation) {
  ScopedTempDir dir;
  // The version is printed before the server URI is looked at; otherwise a malformed one ends the
  // run with status 2.
  const AgentRun run = RunAgent({"-v", "-l", "-cmissing.json", "-u", "::bad"}, dir.Path());
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
}

TEST(Cli, UnknownFlagIsFatal) {
  ScopedTempDir dir;
  const AgentRun run = RunAgent({"--bogus"}, dir.Path());
  EXPECT_EQ(run.result.status, 2);
  EXPECT_EQ(run.result.out, "");
  const auto lines = Lines(run.result.err);
  ASSERT_GE(lines.size(), 2u) << run.result.err;
  EXPECT_EQ(lines[0], "unknown flag `bogus'");
  EXPECT_TRUE(HasStdLogPrefix(lines[1])) << lines[1];
  // The message is reported twice, first bare and then behind a log prefix of 20 characters, which
  // substr drops.
  EXPECT_EQ(lines[1].substr(20), "unknown flag `bogus'");
}

TEST(Cli, NoArgumentsFailsValidationOnTlsConfig) {
  ScopedTempDir dir;
  const AgentRun run = RunAgent({}, dir.Path());
  EXPECT_EQ(run.result.status, 2);
  const std::string expected =
      "Key: 'Args.CommonAgentArgs.CommonArgs.TlsConfig' Error:Field validation for 'TlsConfig' failed on the "
      "'required' tag";
  const auto lines = Lines(run.result.err);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_TRUE(HasStdLogPrefix(lines[0])) << run.result.err;
  EXPECT_EQ(lines[0].substr(20), expected);
  // The logger got the stage's own message too.
  EXPECT_NE(run.log.find("[ERROR] main: Received error when validating args: " + expected), std::string::npos)
      << run.log;
}

TEST(Cli, SeveralValidationFailuresReportOneLineEach) {
  ScopedTempDir dir;
  // The directory exists but is not a regular file, so the 'file' rule fails rather than
  // 'required'; "qemu" has no scheme and fails 'uri'.
  const AgentRun run = RunAgent({"-c", dir.Path(), "-lqemu"}, dir.Path());
  EXPECT_EQ(run.result.status, 2);
  const auto lines = Lines(run.result.err);
  ASSERT_GE(lines.size(), 2u) << run.result.err;
  EXPECT_EQ(lines[0].substr(20),
            "Key: 'Args.CommonAgentArgs.CommonArgs.TlsConfig' Error:Field validation for 'TlsConfig' failed on the "
            "'file' tag");
  // Only the first line of the joined failures carries the log prefix, so this one is compared
  // whole.
  EXPECT_EQ(lines[1], "Key: 'Args.LvUri' Error:Field validation for 'LvUri' failed on the 'uri' tag");
}

TEST(Cli, UnparsableServerUriStopsBeforeValidation) {
  ScopedTempDir dir;
  const AgentRun run = RunAgent({"-u", "10.0.0.1:44333"}, dir.Path());
  EXPECT_EQ(run.result.status, 2);
  EXPECT_NE(run.log.find("[ERROR] main: Received error parsing server URI '10.0.0.1:44333': "), std::string::npos)
      << run.log;
  // A validation failure is logged with the words "validating args", so their absence shows that
  // stage was not reached.
  EXPECT_EQ(run.log.find("validating"), std::string::npos);
}

TEST(Cli, DebugLogsVersionAndArgsFirst) {
  ScopedTempDir dir;
  const AgentRun run = RunAgent({"-d", "-v"}, dir.Path());
  EXPECT_EQ(run.result.status, 0);
  const auto initialized = run.log.find("logger initialized of type");
  const auto version = run.log.find("[DEBUG] Version:\n");
  const auto invoked = run.log.find("[DEBUG] Invoked with args:\n");
  // These must be fatal: npos is the largest value, so a missing later message would still satisfy
  // the comparisons below.
  ASSERT_NE(initialized, std::string::npos) << run.log;
  ASSERT_NE(version, std::string::npos) << run.log;
  ASSERT_NE(invoked, std::string::npos) << run.log;
  EXPECT_LT(initialized, version);
  EXPECT_LT(version, invoked);
}

}  // namespace
}  // namespace quorl::test
