#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent/args.hpp"

namespace quorl::agent {
namespace {

using Env = std::map<std::string, std::string>;

// Captures a copy of the map, so the returned function stays valid after the caller's map is gone.
// A variable that is absent gives nullopt and one set to "" gives an empty string; the parser has
// to tell these apart, as an empty QUORL_URI replaces the default.
EnvLookup LookupIn(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The record a parse of no arguments gives, changed by `edit`.
Args Expected(const std::function<void(Args&)>& edit = {}) {
  Args a;
  // The default URI is the one value filled in here; the other fields keep what Args starts with.
  a.SrvUri = DefaultServerUri();
  // An empty std::function tests false, and calling it would throw, so the default argument has to
  // skip this call.
  if (edit) edit(a);
  return a;
}

// What one call produced. When `error` is set, the other two members hold only what they started
// with.
struct Parsed {
  std::optional<ParseError> error;
  Args args;
  std::vector<std::string> remaining;
};

Parsed Parse(const std::vector<std::string>& argv, const Env& env = {}, int width = 80) {
  Parsed p;
  std::vector<IgnoredArgument> ignored;
  p.error = ParseArgs(p.args, argv, LookupIn(env), "quorl_agent", width, &ignored);
  for (const auto& argument : ignored) p.remaining.push_back(argument.text);
  return p;
}

// One accepted command line with the record and the leftover arguments it must give, the latter in
// their original order.
struct SyntaxCase {
  std::vector<std::string> argv;
  Args want;
  std::vector<std::string> remaining;
};

// Options differ in how they take a value. "-c f.yaml" consumes the next argument, but -n and -l
// accept only an attached value, so "-n NAME" sets an empty name and leaves "NAME" over. One "="
// after a short option is dropped, which turns "-c==x" into "=x". A first "--" ends the options
// and is removed, while a second one is kept as an ordinary argument.
TEST(ParseArgs, OptionSyntax) {
  const std::string e9 = "\xC3\xA9";
  const SyntaxCase cases[] = {
      {{}, Expected(), {}},
      {{"-v"}, Expected([](Args& a) { a.Version = true; }), {}},
      {{"--detail"}, Expected([](Args& a) { a.DetailVersion = true; }), {}},
      {{"-dv"}, Expected([](Args& a) { a.DoDebug = a.Version = true; }), {}},
      {{"-Dvd", "-V"}, Expected([](Args& a) { a.OnlyDump = a.Version = a.DoDebug = a.DetailVersion = true; }), {}},
      {{"-d", "-d", "--debug"}, Expected([](Args& a) { a.DoDebug = true; }), {}},
      {{"-c", "f.yaml"}, Expected([](Args& a) { a.TlsConfig = "f.yaml"; }), {}},
      {{"-cf.yaml"}, Expected([](Args& a) { a.TlsConfig = "f.yaml"; }), {}},
      {{"-c=f.yaml"}, Expected([](Args& a) { a.TlsConfig = "f.yaml"; }), {}},
      {{"-c==x"}, Expected([](Args& a) { a.TlsConfig = "=x"; }), {}},
      {{"--tlscfg=f.yaml"}, Expected([](Args& a) { a.TlsConfig = "f.yaml"; }), {}},
      {{"--tlscfg", "f.yaml"}, Expected([](Args& a) { a.TlsConfig = "f.yaml"; }), {}},
      {{"--tlscfg=a=b"}, Expected([](Args& a) { a.TlsConfig = "a=b"; }), {}},
      {{"-c", "a", "--tlscfg", "b"}, Expected([](Args& a) { a.TlsConfig = "b"; }), {}},
      {{"-c="}, Expected([](Args& a) { a.TlsConfig = ""; }), {}},
      {{"-c", ""}, Expected([](Args& a) { a.TlsConfig = ""; }), {}},
      {{"-c", "-"}, Expected([](Args& a) { a.TlsConfig = "-"; }), {}},
      {{"-c", "---x"}, Expected([](Args& a) { a.TlsConfig = "---x"; }), {}},
      {{"-cd"}, Expected([](Args& a) { a.TlsConfig = "d"; }), {}},
      {{"-dc", "f"}, Expected([](Args& a) { a.DoDebug = true; a.TlsConfig = "f"; }), {}},
      {{"-u", "tcp://h:1"}, Expected([](Args& a) { a.SrvUri = "tcp://h:1"; }), {}},
      {{"--uri="}, Expected([](Args& a) { a.SrvUri = ""; }), {}},
      {{"-n"}, Expected([](Args& a) { a.NbName = ""; }), {}},
      {{"-n", "NAME"}, Expected([](Args& a) { a.NbName = ""; }), {"NAME"}},
      {{"--netbox-name", "NAME"}, Expected([](Args& a) { a.NbName = ""; }), {"NAME"}},
      {{"--netbox-name=NAME"}, Expected([](Args& a) { a.NbName = "NAME"; }), {}},
      {{"-nNAME"}, Expected([](Args& a) { a.NbName = "NAME"; }), {}},
      {{"-n=NAME"}, Expected([](Args& a) { a.NbName = "NAME"; }), {}},
      {{"-n="}, Expected([](Args& a) { a.NbName = ""; }), {}},
      {{"-nA", "-n"}, Expected([](Args& a) { a.NbName = ""; }), {}},
      {{"-dn", "x"}, Expected([](Args& a) { a.DoDebug = true; a.NbName = ""; }), {"x"}},
      {{"-l"}, Expected([](Args& a) { a.LvUri = ""; }), {}},
      {{"-lqemu:///system"}, Expected([](Args& a) { a.LvUri = "qemu:///system"; }), {}},
      {{"--libvirt-uri=test:///default"}, Expected([](Args& a) { a.LvUri = "test:///default"; }), {}},
      {{"extra", "-d"}, Expected([](Args& a) { a.DoDebug = true; }), {"extra"}},
      {{"--", "-d"}, Expected(), {"-d"}},
      {{"-d", "--", "--", "-v"}, Expected([](Args& a) { a.DoDebug = true; }), {"--", "-v"}},
      {{"-", "---x", ""}, Expected(), {"-", "---x", ""}},
      // Quoted values are unquoted as double-quoted string literals.
      {{"-c", "\"a b\\tc\""}, Expected([](Args& a) { a.TlsConfig = "a b\tc"; }), {}},
      {{"--tlscfg=\"\\x41\\101\\u00e9\\U000000e9\\'\\\"\\\\\""},
       Expected([&](Args& a) { a.TlsConfig = "AA" + e9 + e9 + "'\"\\"; }),
       {}},
      {{"-c=\"\\a\\b\\f\\n\\r\\v\""}, Expected([](Args& a) { a.TlsConfig = "\a\b\f\n\r\v"; }), {}},
      {{"-n\"\""}, Expected([](Args& a) { a.NbName = ""; }), {}},
      {{"-u", "\"tcp://h:1\""}, Expected([](Args& a) { a.SrvUri = "tcp://h:1"; }), {}},
      // Only a leading quote asks for unquoting.
      {{"-c", "a\"b\""}, Expected([](Args& a) { a.TlsConfig = "a\"b\""; }), {}},
  };
  for (const auto& c : cases) {
    std::string label;
    // Brackets keep empty arguments and blanks visible in a failure: {"-c", ""} is traced as
    // "[-c][]".
    for (const auto& a : c.argv) label += "[" + a + "]";
    SCOPED_TRACE(label);
    const Parsed p = Parse(c.argv);
    // The message after << is evaluated only when the assertion fails, which is when the error
    // exists, so the optional is not dereferenced while empty.
    ASSERT_FALSE(p.error.has_value()) << p.error->message;
    // Records are compared through their dumped text, so a difference counts only if DumpArgs
    // shows it.
    EXPECT_EQ(DumpArgs(p.args), DumpArgs(c.want));
    EXPECT_EQ(p.remaining, c.remaining);
  }
}

// One rejected parse. The fault may lie in the arguments or in a variable from `env`.
struct ErrorCase {
  std::vector<std::string> argv;
  Env env;
  ParseErrorKind kind;
  std::string message;
};

TEST(ParseArgs, ErrorsCarryKindAndMessage) {
  const ErrorCase cases[] = {
      {{"--bogus"}, {}, ParseErrorKind::UnknownFlag, "unknown flag `bogus'"},
      {{"--bogus=1"}, {}, ParseErrorKind::UnknownFlag, "unknown flag `bogus'"},
      {{"--Debug"}, {}, ParseErrorKind::UnknownFlag, "unknown flag `Debug'"},
      {{"-x"}, {}, ParseErrorKind::UnknownFlag, "unknown flag `x'"},
      {{"-dxv"}, {}, ParseErrorKind::UnknownFlag, "unknown flag `x'"},
      {{"-dnNAME"}, {}, ParseErrorKind::UnknownFlag, "unknown flag `N'"},
      {{"-dv=1"}, {}, ParseErrorKind::UnknownFlag, "unknown flag `='"},
      {{"--=x"}, {}, ParseErrorKind::UnknownFlag, "unknown flag `'"},
      {{"-\xC3\xA9"}, {}, ParseErrorKind::UnknownFlag, "unknown flag `\xC3\xA9'"},
      {{"-\xFF"}, {}, ParseErrorKind::UnknownFlag, "unknown flag `\xEF\xBF\xBD'"},
      // A sequence with the byte pattern of a character is named as written, even
      // a surrogate that well-formed UTF-8 excludes.
      {{"-\xED\xA0\x80"}, {}, ParseErrorKind::UnknownFlag, "unknown flag `\xED\xA0\x80'"},
      {{"-d\xE2\x82"}, {}, ParseErrorKind::UnknownFlag, "unknown flag `\xEF\xBF\xBD'"},
      {{"extra", "--bogus", "-h"}, {}, ParseErrorKind::UnknownFlag, "unknown flag `bogus'"},
      {{"--tlscfg"}, {}, ParseErrorKind::ExpectedArgument, "expected argument for flag `-c, --tlscfg'"},
      {{"-c"}, {}, ParseErrorKind::ExpectedArgument, "expected argument for flag `-c, --tlscfg'"},
      {{"-u"}, {}, ParseErrorKind::ExpectedArgument, "expected argument for flag `-u, --uri'"},
      {{"-dcfile"}, {}, ParseErrorKind::ExpectedArgument, "expected argument for flag `-c, --tlscfg'"},
      {{"-c", "-d"},
       {},
       ParseErrorKind::ExpectedArgument,
       "expected argument for flag `-c, --tlscfg', but got option `-d'"},
      {{"-c", "-h"},
       {},
       ParseErrorKind::ExpectedArgument,
       "expected argument for flag `-c, --tlscfg', but got option `-h'"},
      {{"--uri", "--tlscfg=x"},
       {},
       ParseErrorKind::ExpectedArgument,
       "expected argument for flag `-u, --uri', but got option `--tlscfg=x'"},
      {{"-u", "--"},
       {},
       ParseErrorKind::ExpectedArgument,
       "expected argument for flag `-u, --uri', but got double dash `--'"},
      {{"--debug=false"}, {}, ParseErrorKind::NoArgumentForBool, "bool flag `-d, --debug' cannot have an argument"},
      {{"--debug="}, {}, ParseErrorKind::NoArgumentForBool, "bool flag `-d, --debug' cannot have an argument"},
      {{"-d=1"}, {}, ParseErrorKind::NoArgumentForBool, "bool flag `-d, --debug' cannot have an argument"},
      {{"-D=1"}, {}, ParseErrorKind::NoArgumentForBool, "bool flag `-D, --dump' cannot have an argument"},
      {{"--help=1"}, {}, ParseErrorKind::NoArgumentForBool, "bool flag `-h, --help' cannot have an argument"},
      {{"-c", "\"abc"},
       {},
       ParseErrorKind::Marshal,
       "invalid argument for flag `-c, --tlscfg' (expected string): cannot unquote \"\\\"abc\": invalid syntax"},
      {{"-n\"\\q\""},
       {},
       ParseErrorKind::Marshal,
       "invalid argument for flag `-n, --netbox-name' (expected string): cannot unquote \"\\\"\\\\q\\\"\": "
       "invalid syntax"},
      {{}, {{"QUORL_DEBUG", "no"}}, ParseErrorKind::Marshal,
       "invalid argument for flag `-d, --debug' (expected bool): parsing \"no\": invalid syntax"},
      {{}, {{"QUORL_DEBUG", "on\n"}}, ParseErrorKind::Marshal,
       "invalid argument for flag `-d, --debug' (expected bool): parsing \"on\\n\": invalid syntax"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.argv) label += "[" + a + "]";
    SCOPED_TRACE(label);
    // A failed parse leaves the record as it was, environment included.
    Args args;
    args.TlsConfig = "before";
    args.NbName = "kept";
    const std::vector<IgnoredArgument> untouched{{"untouched", 0, ""}};
    std::vector<IgnoredArgument> ignored = untouched;
    Env env = c.env;
    env["QUORL_CFG"] = "from-env";
    const auto error = ParseArgs(args, c.argv, LookupIn(env), "quorl_agent", 80, &ignored);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, c.kind) << static_cast<int>(error->kind);
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(args.TlsConfig, "before");
    EXPECT_EQ(args.NbName, "kept");
    EXPECT_EQ(args.SrvUri, "");
    EXPECT_EQ(ignored, untouched);
  }
}

// A help request is returned as an error whose message is the listing, so a caller has to look at
// the kind before treating it as a failure.
TEST(ParseArgs, HelpStopsParsingWithTheListing) {
  // What follows the help option is not examined: the unknown "--bogus" and the final "-c" without
  // a value would otherwise be errors. Options before it are parsed first, also inside a group
  // such as "-vh".
  const std::vector<std::vector<std::string>> helpArgs = {
      {"-h"}, {"--help"}, {"-h", "--bogus"}, {"-vh"}, {"extra", "-d", "--help", "-c"}};
  for (const auto& argv : helpArgs) {
    // "no" is not a valid boolean and would give a marshal error, so getting Help shows that the
    // request is answered before the environment is judged.
    const Parsed p = Parse(argv, {{"QUORL_DEBUG", "no"}}, 40);
    ASSERT_TRUE(p.error.has_value());
    EXPECT_EQ(p.error->kind, ParseErrorKind::Help);
    // Uses the program name and width that the parse was given, so it also checks that both are
    // passed on to the listing.
    EXPECT_EQ(p.error->message, HelpListing("quorl_agent", 40));
  }
}

// One accepted parse with variables set. Leftover arguments are not part of these rows.
struct EnvCase {
  std::vector<std::string> argv;
  Env env;
  Args want;
};

// The order is command line, then environment, then declared default. An option without a value
// still counts as given: "-n" with QUORL_NAME set to "nb" yields an empty name.
TEST(ParseArgs, EnvironmentAppliesWhereTheCommandLineIsSilent) {
  const EnvCase cases[] = {
      {{}, {{"QUORL_CFG", "env.yaml"}}, Expected([](Args& a) { a.TlsConfig = "env.yaml"; })},
      {{"-c", "cli.yaml"}, {{"QUORL_CFG", "env.yaml"}}, Expected([](Args& a) { a.TlsConfig = "cli.yaml"; })},
      // Set but empty is a value: the declared default does not apply.
      {{}, {{"QUORL_URI", ""}}, Expected([](Args& a) { a.SrvUri = ""; })},
      {{}, {{"QUORL_URI", "tcp://e:1"}}, Expected([](Args& a) { a.SrvUri = "tcp://e:1"; })},
      {{"-u", "tcp://c:1"}, {{"QUORL_URI", "tcp://e:1"}}, Expected([](Args& a) { a.SrvUri = "tcp://c:1"; })},
      {{}, {{"QUORL_NAME", ""}}, Expected([](Args& a) { a.NbName = ""; })},
      {{}, {{"QUORL_NAME", "nb"}}, Expected([](Args& a) { a.NbName = "nb"; })},
      {{"-n"}, {{"QUORL_NAME", "nb"}}, Expected([](Args& a) { a.NbName = ""; })},
      {{}, {{"QUORL_LVURI", ""}}, Expected([](Args& a) { a.LvUri = ""; })},
      {{"-ltest:///default"}, {{"QUORL_LVURI", ""}}, Expected([](Args& a) { a.LvUri = "test:///default"; })},
      // Environment values are taken literally, quotes and all.
      {{}, {{"QUORL_CFG", "\"q\\n\""}}, Expected([](Args& a) { a.TlsConfig = "\"q\\n\""; })},
      {{"-d"}, {{"QUORL_DEBUG", "false"}}, Expected([](Args& a) { a.DoDebug = true; })},
      // Variables the agent does not read change nothing.
      {{}, {{"QUORL_VERSION", "1"}, {"QUORL_DUMP", "1"}}, Expected()},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse(c.argv, c.env);
    ASSERT_FALSE(p.error.has_value()) << p.error->message;
    EXPECT_EQ(DumpArgs(p.args), DumpArgs(c.want));
  }
}

// The accepted words are a fixed list in three spellings, not a case-insensitive match.
TEST(ParseArgs, DebugVariableReadsBooleanWords) {
  // A variable that is set but empty turns debugging on, just as the bare flag does.
  for (const char* on : {"", "1", "t", "T", "TRUE", "true", "True"}) {
    const Parsed p = Parse({}, {{"QUORL_DEBUG", on}});
    ASSERT_FALSE(p.error.has_value()) << on;
    EXPECT_TRUE(p.args.DoDebug) << on;
  }
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    const Parsed p = Parse({}, {{"QUORL_DEBUG", off}});
    ASSERT_FALSE(p.error.has_value()) << off;
    EXPECT_FALSE(p.args.DoDebug) << off;
  }
  // Rejected and not read as off. "tRUE" has the wrong case mix and " true" shows that blanks are
  // not trimmed.
  for (const char* bad : {"no", "yes", "2", "tRUE", " true", "on"}) {
    const Parsed p = Parse({}, {{"QUORL_DEBUG", bad}});
    ASSERT_TRUE(p.error.has_value()) << bad;
    EXPECT_EQ(p.error->kind, ParseErrorKind::Marshal) << bad;
  }
}

// An empty lookup must be treated as an environment with nothing set and not be called. The call
// also leaves out the pointer for leftover arguments, which is optional.
TEST(ParseArgs, WorksWithoutAnEnvironmentLookup) {
  Args args;
  EXPECT_FALSE(ParseArgs(args, {"-d"}, EnvLookup{}, "quorl_agent", 80).has_value());
  EXPECT_TRUE(args.DoDebug);
  EXPECT_EQ(args.SrvUri, DefaultServerUri());
}

// Every non-option argument is given back with what stood right before it: an
// option that takes its value only attached and was given bare marks the
// argument right after it (and no other), whatever spelling or cluster it came in.
TEST(ParseArgs, IgnoredArgumentsSayWhetherTheyFollowABareOption) {
  // An argument that follows no bare option.
  const auto plain = [](const char* text) { return IgnoredArgument{text, 0, ""}; };
  const IgnoredArgument nb{"hv01", 'n', "netbox-name"};
  const IgnoredArgument lv{"qemu:///system", 'l', "libvirt-uri"};
  const struct {
    std::vector<std::string> argv;
    std::vector<IgnoredArgument> want;
  } cases[] = {
      {{"-nhv01"}, {}},
      {{"-n", "hv01"}, {nb}},
      {{"--netbox-name", "hv01"}, {nb}},
      {{"-dn", "hv01"}, {nb}},
      {{"-l", "qemu:///system"}, {lv}},
      {{"-n", "hv01", "extra"}, {nb, plain("extra")}},
      {{"-n", "-d", "hv01"}, {plain("hv01")}},
      {{"--netbox-name=", "hv01"}, {plain("hv01")}},
      {{"-n", "--", "hv01"}, {plain("hv01")}},
      {{"-c", "f.yaml", "extra", "--", "-d"}, {plain("extra"), plain("-d")}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.argv) label += "[" + a + "]";
    SCOPED_TRACE(label);
    Args args;
    std::vector<IgnoredArgument> ignored;
    ASSERT_FALSE(ParseArgs(args, c.argv, LookupIn({}), "quorl_agent", 80, &ignored).has_value());
    EXPECT_EQ(ignored, c.want);
  }
}

TEST(ParseArgs, IgnoredArgumentWarnings) {
  EXPECT_EQ(IgnoredArgumentWarning({"extra", 0, ""}),
            "main: Ignoring argument 'extra': the agent takes no arguments besides its options.");
  EXPECT_EQ(IgnoredArgumentWarning({"hv01", 'n', "netbox-name"}),
            "main: Ignoring argument 'hv01': -n, --netbox-name takes a value only when it is attached, as in -nhv01 "
            "or --netbox-name=hv01, and was given empty.");
  EXPECT_EQ(IgnoredArgumentWarning({"", 'l', "libvirt-uri"}),
            "main: Ignoring argument '': -l, --libvirt-uri takes a value only when it is attached, as in -lVALUE or "
            "--libvirt-uri=VALUE, and was given empty.");
}

// Arbitrary arguments and environment values must give a result or an error,
// never a crash, and an error always says something.
TEST(ParseArgs, SurvivesArbitraryInput) {
  const std::vector<std::string> pieces = {"-",  "--", "---", "=",  "\"", "\\", "c",  "d", "n",  "l",  "h",
                                           "u",  "x",  "-c",  "-n", "-d", "--uri", "--tlscfg", "--netbox-name",
                                           "\\x", "\\u12", "\\777", "\xC3", "\xA9", "\xFF", std::string(1, '\0'), " "};
  std::mt19937 rng(12345);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::string> argv(pick(5));
    for (auto& arg : argv) {
      for (std::size_t k = pick(5); k > 0; --k) arg += pieces[pick(pieces.size())];
    }
    Env env;
    if (pick(3) == 0) env["QUORL_DEBUG"] = pieces[pick(pieces.size())];
    Args args;
    std::vector<IgnoredArgument> ignored;
    const auto error = ParseArgs(args, argv, LookupIn(env), "p", static_cast<int>(pick(200)) - 50, &ignored);
    if (error) {
      EXPECT_FALSE(error->message.empty());
    }
  }
}

}  // namespace
}  // namespace quorl::agent
