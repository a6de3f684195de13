#pragma once

// Turns a configured path into the absolute, lexically cleaned path that is
// opened: "~" and "~user" become home directories from the user database, a
// relative path is taken against the working directory. Symbolic links are left
// alone and the path need not exist.

#include <string>

#include "common/error.hpp"

namespace quorl {

// Replaces `path` by its resolved form. Fails with "empty path" for an empty text,
// or with the user-lookup or working-directory error; `path` is unchanged then.
[[nodiscard]] Status ResolvePath(std::string& path);

// The lexical clean-up used by ResolvePath: repeated separators, "." elements and
// resolvable ".." elements removed, no trailing separator ("/" stays "/", an empty
// or fully cancelled relative path becomes ".").
[[nodiscard]] std::string CleanPath(const std::string& path);

}  // namespace quorl
