#pragma once

// Log file candidates: tested by creating the file, with its directory made first.

#include <string>

#include "common/error.hpp"

namespace quorl::log {

// Whether `path` can serve as the log file. When the file does not exist yet,
// its directory is made first, with every missing parent (0777 less the
// umask), which fails when something that is not a directory stands on the
// way; then the file is opened for appending (created 0600 when missing) and
// closed again.
[[nodiscard]] Status TryLogFile(const std::string& path);

}  // namespace quorl::log
