#pragma once

// Opening the files the agent reads and writes. The agent runs as root, often
// in directories other users can write to, and is handed paths by operators: a
// path can name a FIFO or a device, be swapped for one between two looks, or be
// a symbolic link planted by another user. Every file is therefore opened
// without blocking and judged by what the opened descriptor is, never by an
// earlier look at the path alone.

#include <sys/types.h>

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

// What a file must be, besides a regular file, before the agent uses what it
// holds. The agent runs as root: whoever can change a file that decides whom it
// trusts or which key it uses decides that for root, and a key that other users
// can read has already leaked.
enum class FileGuard {
  None,     // any owner and mode
  Trusted,  // owned by root or the effective user, and neither its group nor others can write it
  Secret,   // as Trusted, and others cannot read it; its group may (0640 root:ssl-cert)
};

// The owner and permission bits of a file, as its opened descriptor showed them.
struct FileOwnership {
  uid_t uid = 0;
  mode_t mode = 0;  // the permission bits only (st_mode & 07777)
};

// Whether a file at `path` owned and moded as `ownership` passes `guard`. The
// error names the path, the owner (uid, and name when the user database has
// one) and the mode in octal, then the rule it breaks:
// "read PATH: owner uid 65534 (nobody), mode 0644: not owned by root",
// "... mode 0664: writable by its group or others",
// "... mode 0644: a private key readable by others".
[[nodiscard]] Status CheckOwnership(const std::string& path, const FileOwnership& ownership, FileGuard guard);

// Reads the regular file at `path` (opened as OpenReadOnly does) and appends its
// content to `out`. The opened file's owner and mode are checked against `guard`
// before anything is read, and given back in `seen` when it is not null. A file
// that holds more than `limit` bytes, also one that grows past it while it is
// read, fails with "read PATH: file larger than LIMIT bytes" and the error code
// EFBIG; `out` is then left as it was. When `out` has to grow, its old storage
// is zeroed before it is freed, so that no copy of a key's text is left behind
// in freed memory.
[[nodiscard]] Status AppendFileContent(const std::string& path, std::size_t limit, std::string& out,
                                       FileGuard guard = FileGuard::None, FileOwnership* seen = nullptr);

// Zeroes all of the storage of `s`, beyond its size too, where earlier content
// may linger, and leaves it empty: a buffer that held key bytes leaves none in
// memory that is freed later.
void WipeStorage(std::string& s);

// Makes room in `out` for `size` bytes in all, growing geometrically so that
// appending many small files costs linear time. When the content has to move,
// it is copied by hand and the old storage is zeroed before it is freed.
void ReserveWiping(std::string& out, std::size_t size);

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
