#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/args.hpp"
#include "agent/args_options.hpp"
#include "agent/args_text.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"

namespace quorl::agent {
namespace {

using options::Option;

// One character of a short-option cluster: its bytes as written, so that
// messages name it exactly. Any sequence with the byte pattern of a UTF-8
// character is taken whole, even an overlong form or a surrogate, since the
// message is to show what was typed; a byte that starts no such sequence is
// taken alone and shown as U+FFFD.
struct ShortChar {
  std::string text;
  std::size_t length;
};

ShortChar DecodeShortChar(std::string_view s, std::size_t pos) {
  const std::size_t length = Utf8SequenceLength(s.substr(pos), Utf8Rule::BytePattern);
  if (length == 0) return {"\xEF\xBF\xBD", 1};
  return {std::string(s.substr(pos, length)), length};
}

// An argument is an option when it is "-" or "--" followed by something other
// than "-"; a lone "-" and anything beginning with "---" are plain arguments.
bool IsOption(std::string_view arg) {
  if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') return true;
  return arg.size() > 2 && arg[0] == '-' && arg[1] == '-' && arg[2] != '-';
}

// A value written in the same argument as its option (--uri=X, -cX, -c=X).
// (A plain struct rather than std::optional keeps g++ free of false
// "may be used uninitialized" reports.)
struct Attached {
  bool present = false;
  std::string_view value;
};

ParseError Fail(ParseErrorKind kind, std::string message) { return ParseError{kind, std::move(message)}; }

ParseError MarshalError(const Option& option, const std::string& cause) {
  return Fail(ParseErrorKind::Marshal, "invalid argument for flag `" + option.DisplayName() + "' (expected " +
                                           std::string(option.TypeName()) + "): " + cause);
}

class Parser {
 public:
  Parser(Args args, const std::vector<std::string>& argv, const std::string& programName, int helpWidth)
      : args_(std::move(args)), argv_(argv), programName_(programName), helpWidth_(helpWidth) {}

  std::optional<ParseError> ParseCommandLine() {
    while (next_ < argv_.size()) {
      const std::string& arg = argv_[next_++];
      if (arg == "--") {
        for (std::size_t i = next_; i < argv_.size(); ++i) Remain(argv_[i], nullptr);
        break;
      }
      if (!IsOption(arg)) {
        Remain(arg, next_ - 1 == bareAt_ ? bare_ : nullptr);
        continue;
      }
      const auto error = arg[1] == '-' ? ParseLong(std::string_view(arg).substr(2))
                                       : ParseShort(std::string_view(arg).substr(1));
      if (error) return error;
    }
    return std::nullopt;
  }

  // Fields the command line did not set take their environment variable, even
  // an empty one, and otherwise their declared default.
  std::optional<ParseError> ApplyEnvironment(const EnvLookup& env) {
    const auto all = options::ApplicationOptions();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (given_[i]) continue;
      const Option& option = all[i];
      std::optional<std::string> value;
      if (!option.envName.empty() && env) value = env(std::string(option.envName));
      if (value) {
        if (const auto* sw = std::get_if<options::SwitchField>(&option.field)) {
          const auto on = text::ParseBoolWord(*value);
          if (!on) return MarshalError(option, "parsing " + QuoteText(*value) + ": invalid syntax");
          args_.*(*sw) = *on;
        } else if (const auto* t = std::get_if<options::TextField>(&option.field)) {
          args_.*(*t) = *value;
        } else if (const auto* o = std::get_if<options::OptionalTextField>(&option.field)) {
          args_.*(*o) = *value;
        }
      } else if (option.declaredDefault != nullptr) {
        if (const auto* t = std::get_if<options::TextField>(&option.field)) args_.*(*t) = option.declaredDefault();
      }
    }
    return std::nullopt;
  }

  Args& args() { return args_; }
  std::vector<IgnoredArgument>& ignored() { return ignored_; }

 private:
  // The option with this long name, and its place in the table (past its end
  // for the help option); nullptr when there is none.
  const Option* FindLong(std::string_view name, std::size_t& index) const {
    const auto all = options::ApplicationOptions();
    for (index = 0; index < all.size(); ++index) {
      if (all[index].longName == name) return &all[index];
    }
    index = all.size();
    return options::HelpOption().longName == name ? &options::HelpOption() : nullptr;
  }

  const Option* FindShort(std::string_view name, std::size_t& index) const {
    if (name.size() != 1) return nullptr;
    const auto all = options::ApplicationOptions();
    for (index = 0; index < all.size(); ++index) {
      if (all[index].shortName == name[0]) return &all[index];
    }
    index = all.size();
    return options::HelpOption().shortName == name[0] ? &options::HelpOption() : nullptr;
  }

  std::optional<ParseError> ParseLong(std::string_view body) {
    Attached attached;
    std::string_view name = body;
    if (const std::size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      attached = {true, body.substr(eq + 1)};
    }
    std::size_t index = 0;
    const Option* option = FindLong(name, index);
    if (option == nullptr) return Fail(ParseErrorKind::UnknownFlag, "unknown flag `" + std::string(name) + "'");
    return ParseOption(*option, index, !option->ValueAttachedOnly(), attached);
  }

  std::optional<ParseError> ParseShort(std::string_view body) {
    Attached attached;
    std::string_view cluster = body;
    if (body.size() >= 2 && body[1] == '=') {
      cluster = body.substr(0, 1);
      attached = {true, body.substr(2)};
    } else {
      // A value-taking option first in the cluster takes the rest as its value
      // (-cFILE); otherwise every character is an option of its own (-dv).
      const ShortChar first = DecodeShortChar(body, 0);
      std::size_t index = 0;
      const Option* option = FindShort(first.text, index);
      if (first.length < body.size() && option != nullptr && !option->IsSwitch()) {
        cluster = body.substr(0, first.length);
        attached = {true, body.substr(first.length)};
      }
    }

    for (std::size_t pos = 0; pos < cluster.size();) {
      const ShortChar c = DecodeShortChar(cluster, pos);
      std::size_t index = 0;
      const Option* option = FindShort(c.text, index);
      if (option == nullptr) return Fail(ParseErrorKind::UnknownFlag, "unknown flag `" + c.text + "'");
      pos += c.length;
      // Only the last option of a cluster may take the next argument as its value.
      const bool canTakeNext = pos == cluster.size() && !option->ValueAttachedOnly();
      if (auto error = ParseOption(*option, index, canTakeNext, attached)) return error;
      attached = {};
    }
    return std::nullopt;
  }

  std::optional<ParseError> ParseOption(const Option& option, std::size_t index, bool canTakeNext,
                                        Attached attached) {
    if (option.IsSwitch()) {
      if (attached.present) {
        return Fail(ParseErrorKind::NoArgumentForBool,
                    "bool flag `" + option.DisplayName() + "' cannot have an argument");
      }
      return Set(option, index, std::nullopt);
    }
    if (attached.present || (canTakeNext && next_ < argv_.size())) {
      std::string value;
      if (attached.present) {
        value = std::string(attached.value);
      } else {
        value = argv_[next_++];
        if (IsOption(value)) {
          return Fail(ParseErrorKind::ExpectedArgument, "expected argument for flag `" + option.DisplayName() +
                                                            "', but got option `" + value + "'");
        }
        if (value == "--") {
          return Fail(ParseErrorKind::ExpectedArgument,
                      "expected argument for flag `" + option.DisplayName() + "', but got double dash `--'");
        }
      }
      if (!value.empty() && value.front() == '"') {
        auto unquoted = text::Unquote(value);
        if (!unquoted) return MarshalError(option, "cannot unquote " + QuoteText(value) + ": invalid syntax");
        value = std::move(*unquoted);
      }
      return Set(option, index, std::move(value));
    }
    if (option.ValueAttachedOnly()) {
      // The next argument, when it is no option, was probably meant as the value.
      bare_ = &option;
      bareAt_ = next_;
      return Set(option, index, std::string());
    }
    return Fail(ParseErrorKind::ExpectedArgument, "expected argument for flag `" + option.DisplayName() + "'");
  }

  // Stores a value; a later occurrence of the same option overwrites it.
  std::optional<ParseError> Set(const Option& option, std::size_t index, std::optional<std::string> value) {
    if (std::holds_alternative<options::HelpField>(option.field)) {
      return Fail(ParseErrorKind::Help, HelpListing(programName_, helpWidth_));
    }
    if (const auto* sw = std::get_if<options::SwitchField>(&option.field)) {
      args_.*(*sw) = true;
    } else if (const auto* t = std::get_if<options::TextField>(&option.field)) {
      args_.*(*t) = value.value_or(std::string());
    } else if (const auto* o = std::get_if<options::OptionalTextField>(&option.field)) {
      args_.*(*o) = value.value_or(std::string());
    }
    if (index < given_.size()) given_[index] = true;
    return std::nullopt;
  }

  void Remain(const std::string& arg, const Option* after) {
    IgnoredArgument& ignored = ignored_.emplace_back();
    ignored.text = arg;
    if (after != nullptr) {
      ignored.shortName = after->shortName;
      ignored.longName = std::string(after->longName);
    }
  }

  Args args_;
  const std::vector<std::string>& argv_;
  const std::string& programName_;
  int helpWidth_;
  std::size_t next_ = 0;
  std::vector<bool> given_ = std::vector<bool>(options::ApplicationOptions().size());
  std::vector<IgnoredArgument> ignored_;
  // The last option given bare that takes its value only attached, and the
  // place of the argument right after it.
  const Option* bare_ = nullptr;
  std::size_t bareAt_ = static_cast<std::size_t>(-1);
};

}  // namespace

std::optional<ParseError> ParseArgs(Args& args, const std::vector<std::string>& argv, const EnvLookup& env,
                                    const std::string& programName, int helpWidth,
                                    std::vector<IgnoredArgument>* ignored) {
  // The parse works on a copy so that a failed parse leaves the record untouched.
  Parser parser(args, argv, programName, helpWidth);
  if (auto error = parser.ParseCommandLine()) return error;
  if (auto error = parser.ApplyEnvironment(env)) return error;
  args = std::move(parser.args());
  if (ignored != nullptr) *ignored = std::move(parser.ignored());
  return std::nullopt;
}

std::string IgnoredArgumentWarning(const IgnoredArgument& argument) {
  const std::string head = "main: Ignoring argument '" + argument.text + "': ";
  if (argument.shortName == 0) return head + "the agent takes no arguments besides its options.";
  const std::string value = argument.text.empty() ? "VALUE" : argument.text;
  return head + "-" + argument.shortName + ", --" + argument.longName +
         " takes a value only when it is attached, as in -" + argument.shortName + value + " or --" +
         argument.longName + "=" + value + ", and was given empty.";
}

}  // namespace quorl::agent
