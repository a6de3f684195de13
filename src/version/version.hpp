#pragma once

// Building the version record from the build-time inputs.

#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "version/build_info.hpp"
#include "version/build_inputs.hpp"

namespace quorl::version {

// The record together with the error of building it. The record is as complete
// as the inputs allow even when `status` holds an error.
struct VersionResult {
  BuildInfo info;
  Status status;
};

// The version record of this program, from CompiledBuildInputs().
[[nodiscard]] VersionResult Version();

// The version record for the given inputs. The error is set only when the short
// version is not a valid semantic version and the build time text, or failing
// that the commit count text, is present but malformed.
[[nodiscard]] VersionResult VersionFrom(const BuildInputs& in);

// Parses `text` as an optionally signed decimal 64-bit integer, with nothing
// around the digits. The error names the text and the reason, as in
// `parsing "12x": invalid syntax` or `parsing "99999999999999999999": value out of range`.
[[nodiscard]] Result<std::int64_t> ParseDecimal(std::string_view text);

}  // namespace quorl::version
