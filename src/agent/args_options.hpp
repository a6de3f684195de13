#pragma once

// The declared options of Args: names, environment variables, descriptions and
// the field each one fills. The parser, the help listing and the defaults filler
// all read this one table, so an option is described in exactly one place.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "agent/args.hpp"

namespace quorl::agent::options {

// The three kinds of field an option can fill.
using SwitchField = bool Args::*;
using TextField = std::string Args::*;
using OptionalTextField = std::optional<std::string> Args::*;
// The built-in help option fills no field.
struct HelpField {};
using Field = std::variant<SwitchField, TextField, OptionalTextField, HelpField>;

struct Option {
  char shortName;
  std::string_view longName;
  std::string_view envName;  // empty when the option has no environment variable
  std::string_view description;
  Field field;
  // The declared default, which the parser gives a field that neither the
  // command line nor the environment set, and the defaults filler a text still
  // empty; nullptr for an option without one.
  std::string (*declaredDefault)();

  [[nodiscard]] bool IsSwitch() const {
    return std::holds_alternative<SwitchField>(field) || std::holds_alternative<HelpField>(field);
  }
  // Optional texts take a value only when it is attached to the option.
  [[nodiscard]] bool ValueAttachedOnly() const { return std::holds_alternative<OptionalTextField>(field); }
  // "-c, --tlscfg", the form messages name an option by.
  [[nodiscard]] std::string DisplayName() const;
  // The value type named in conversion errors.
  [[nodiscard]] std::string_view TypeName() const;
};

// The options of Args in declaration order ("Application Options").
[[nodiscard]] std::span<const Option> ApplicationOptions();

// The built-in help option ("Help Options").
[[nodiscard]] const Option& HelpOption();

}  // namespace quorl::agent::options
