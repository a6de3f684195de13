#pragma once

// Log file candidates: tested by creating the file, with its directory made first.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorl::log {

// Makes `dir` and every missing parent with permissions 0777 less the umask;
// fails when something that is not a directory stands on the way.
[[nodiscard]] Status MakeDirAll(const std::string& dir);

// Whether `path` can serve as the log file: its directory is made when the file
// does not exist yet, then the file is opened for appending (created 0600 when
// missing) and closed again.
[[nodiscard]] Status TryLogFile(const std::string& path);

}  // namespace quorl::log
