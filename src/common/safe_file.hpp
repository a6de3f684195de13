#pragma once

// Opening the files the agent reads and writes. The agent runs as root, often
// in directories other users can write to, and is handed paths by operators: a
// path can name a FIFO or a device, be swapped for one between two looks, or be
// a symbolic link planted by another user. Every file is therefore opened
// without blocking and judged by what the opened descriptor is, never by an
// earlier look at the path alone.

#include <cstddef>
#include <string>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace quorl {

// Opens the file at `path` for reading. Symbolic links are followed: files the
// agent only reads are commonly links managed by other tools (certificates
// renewed in place, for one). Anything but a regular file is refused, before it
// is opened when a first look shows it and in any case by the opened
// descriptor's type, so a FIFO, a terminal or a device never blocks the run or
// sees an open. Errors name the path: "open PATH: No such file or directory",
// "read PATH: Is a directory", "read PATH: not a regular file".
[[nodiscard]] Result<UniqueFd> OpenReadOnly(const std::string& path);

// Reads the regular file at `path` (opened as OpenReadOnly does) and appends its
// content to `out`. A file that holds more than `limit` bytes, also one that
// grows past it while it is read, fails with "read PATH: file larger than LIMIT
// bytes" and the error code EFBIG; `out` is then left as it was.
[[nodiscard]] Status AppendFileContent(const std::string& path, std::size_t limit, std::string& out);

// How a written file is opened: appended to, or emptied first.
enum class WriteMode { Append, Truncate };

// Opens the file at `path` for writing, creating it with permissions 0600 (less
// the umask) when it is missing; an existing file keeps its permissions. The
// last component must not be a symbolic link, and the file must be a regular
// file with one link, owned by the effective user: in a directory that others
// can write to, anything else may have been placed there to make the agent
// write its secrets or its records somewhere else. An existing file is emptied
// (WriteMode::Truncate) only once it has passed these checks. Errors name the
// path: "open PATH: is a symbolic link", "open PATH: not a regular file",
// "open PATH: owned by uid U, not by the agent's uid E", "open PATH: has N hard
// links", or the system error of the failing call.
[[nodiscard]] Result<UniqueFd> OpenForWrite(const std::string& path, WriteMode mode);

}  // namespace quorl
