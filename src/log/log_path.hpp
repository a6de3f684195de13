#pragma once

// Log file candidates: tested by opening the file, with its directory made first.

#include <string>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace quorl::log {

// Whether `path` can serve as the log file. When the file does not exist yet,
// its directory is made first, with every missing parent (0777 less the
// umask), which fails when something that is not a directory stands on the
// way; then the file is opened for appending (created 0600 when missing). The
// open descriptor is returned for the file back end to write through, so that
// a run opens its log file once.
[[nodiscard]] Result<UniqueFd> TryLogFile(const std::string& path);

}  // namespace quorl::log
