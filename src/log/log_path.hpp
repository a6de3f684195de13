#pragma once

// Path handling for the log file candidates: made absolute against the home and
// working directories, lexically cleaned, and tested by creating the file.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorl::log {

// The shortest lexically equal path: repeated slashes joined, "." elements
// dropped, ".." elements folded into their parent ("/.." stays "/"), no trailing
// slash; an empty path becomes ".".
[[nodiscard]] std::string CleanPath(std::string_view path);

// A leading "~" expands to the home directory; a relative path is joined to the
// current working directory; the result is cleaned.
[[nodiscard]] Result<std::string> ResolveLogPath(std::string_view path);

// Makes `dir` and every missing parent with permissions 0777 less the umask;
// fails when something that is not a directory stands on the way.
[[nodiscard]] Status MakeDirAll(const std::string& dir);

// Whether `path` can serve as the log file: its directory is made when the file
// does not exist yet, then the file is opened for appending (created 0600 when
// missing) and closed again.
[[nodiscard]] Status TryLogFile(const std::string& path);

}  // namespace quorl::log
