#pragma once

// Semantic versions with a leading "v" as the version record reads them: the
// full form vMAJOR.MINOR.PATCH[-PRE][+BUILD], and the shorthands vMAJOR and
// vMAJOR.MINOR, which stand for vMAJOR.0.0 and vMAJOR.MINOR.0.

#include <optional>
#include <string_view>

namespace quorl::version {

// The parts of a valid version, as views into the text it was read from (the
// "0" of a part that a shorthand leaves out is a static text). The numbers are
// digit strings of any length; whether they fit a machine integer is the
// reader's concern.
struct Semver {
  std::string_view major, minor, patch;
  std::string_view pre;  // the pre-release part without its "-"; empty when there is none
};

// Reads `v` as a semantic version in the form above. Numbers have no leading
// zero ("0" itself is fine); only a full version may carry pre-release and
// build-metadata parts, whose identifiers are non-empty runs of letters, digits
// and "-", and a pre-release identifier made only of digits has no leading
// zero. Nothing when `v` is not valid.
[[nodiscard]] std::optional<Semver> ParseSemver(std::string_view v);

}  // namespace quorl::version
