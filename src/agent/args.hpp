#pragma once

// The option record. The groups are base classes so that their fields behave as
// fields of Args (one flat set of options), while validation paths still name them.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/env.hpp"
#include "common/error.hpp"

namespace quorl::agent {

struct CommonArgs {
  bool Version = false;
  bool DetailVersion = false;
  bool DoDebug = false;
  std::string TlsConfig;
};

struct CommonAgentArgs : CommonArgs {
  bool OnlyDump = false;
  std::string SrvUri;
  std::optional<std::string> NbName;
};

struct Args : CommonAgentArgs {
  std::optional<std::string> LvUri;
};

// What stopped parsing. Help is a request, not a fault: its message is the help
// listing, which belongs on standard output; every other kind belongs on
// standard error.
enum class ParseErrorKind { Help, UnknownFlag, ExpectedArgument, NoArgumentForBool, Marshal };

struct ParseError {
  ParseErrorKind kind;
  std::string message;
};

// A non-option argument, which the run ignores, with what stood right before
// it. When it directly follows an option that takes its value only attached
// (-n, --netbox-name or -l, --libvirt-uri) and that was given without one, it
// is most likely the value the operator meant for that option: `shortName` and
// `longName` then name the option, and are empty otherwise.
struct IgnoredArgument {
  std::string text;
  char shortName = 0;
  std::string longName;

  friend bool operator==(const IgnoredArgument&, const IgnoredArgument&) = default;
};

// The warning for an ignored argument, beginning with "main: ".
[[nodiscard]] std::string IgnoredArgumentWarning(const IgnoredArgument& argument);

// Fills `args` from `argv` (the arguments after the program name), then, for
// every field not given there, from its environment variable, then from its
// declared default. Non-option arguments, and everything after "--", go to
// `ignored`, when it is given, with what stood before each. On an error `args` is left as it was; for
// ParseErrorKind::Help the message is HelpListing(programName, helpWidth).
// Never prints anything: the caller writes the message and a line feed.
[[nodiscard]] std::optional<ParseError> ParseArgs(Args& args, const std::vector<std::string>& argv,
                                                  const EnvLookup& env, const std::string& programName,
                                                  int helpWidth, std::vector<IgnoredArgument>* ignored = nullptr);

// The help listing for a terminal `width` columns wide, each line ending in a
// line feed. The caller adds one more line feed when it prints the listing.
[[nodiscard]] std::string HelpListing(const std::string& programName, int width);

// The width of the terminal on standard input, or 80 when there is none or it
// reports 0 columns.
[[nodiscard]] int TerminalWidthOfStdin();

// The collector's port when the server URI gives none.
inline constexpr int kDefaultServerPort = 44333;

// "tcp://HOST:44333" with the collector host chosen at build time.
[[nodiscard]] std::string DefaultServerUri();

// Gives every text option that has a declared default and is still empty that
// default (in practice SrvUri, when an empty value was given explicitly).
void FillDefaults(Args& args);

// Checks the filled record: TlsConfig names an existing non-directory, SrvUri
// and LvUri are URIs when non-empty. The error holds one "Key: ..." line per
// failing field, in field order.
Status ValidateArgs(const Args& args);

// Every field of the record with its name, type and value, one per line, the
// groups nested inside their record, for the debug log. No final line feed.
[[nodiscard]] std::string DumpArgs(const Args& args);

}  // namespace quorl::agent
