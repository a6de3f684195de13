#pragma once

// Reading the process environment through a function, so that option parsing and
// the libvirt URI choice can be given a made-up environment in tests.

#include <functional>
#include <optional>
#include <string>

namespace quorl {

// Gives the value of an environment variable, or nothing when it is not set. A
// variable set to an empty text gives an empty text, which callers tell apart
// from an unset one.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment as an EnvLookup.
[[nodiscard]] std::optional<std::string> ProcessEnv(const std::string& name);

}  // namespace quorl
