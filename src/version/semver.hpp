#pragma once

// Semantic versions with a leading "v" as the version record reads them: the
// full form vMAJOR.MINOR.PATCH[-PRE][+BUILD], and the shorthands vMAJOR and
// vMAJOR.MINOR, which stand for vMAJOR.0.0 and vMAJOR.MINOR.0.

#include <string>
#include <string_view>

namespace quorl::version {

// Whether `v` is a valid semantic version in the form above. Numbers have no
// leading zero ("0" itself is fine); only a full version may carry pre-release
// and build-metadata parts, whose identifiers are non-empty runs of letters,
// digits and "-", and a pre-release identifier made only of digits has no
// leading zero.
[[nodiscard]] bool IsValidSemver(std::string_view v);

// The canonical form of `v`: shorthands completed with ".0.0" or ".0", and the
// build-metadata part dropped while the pre-release part stays. Empty when `v`
// is not valid.
[[nodiscard]] std::string CanonicalSemver(std::string_view v);

}  // namespace quorl::version
