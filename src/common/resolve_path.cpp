/*
 * Resolves a path in two stages: ResolvePath first makes the text absolute, from a home directory
 * or the working directory, and CleanPath then reduces it purely as text. Both directory lookups
 * retry with a doubled buffer while the system reports ERANGE, up to a bound of 1 MiB.
 */
#include "common/resolve_path.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace quorl {
namespace {

// Looks up a user's home directory with the reentrant calls, growing the buffer
// when the entry does not fit. An empty name means the user running the agent.
Result<std::string> HomeDirectory(const std::string& name) {
  // sysconf gives -1 when there is no fixed limit; 1024 is then only a starting size.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  const uid_t uid = ::getuid();
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int rc = name.empty() ? ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)
                                : ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (std::size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) {
      const std::string what = name.empty() ? "userid " + std::to_string(uid) : "username " + name;
      return Error("user: lookup " + what + ": " + ErrnoText(rc), rc);
    }
    // A return code of 0 with no entry means that the lookup worked but the user does not exist.
    if (found == nullptr) {
      return Error(name.empty() ? "user: unknown userid " + std::to_string(uid) : "user: unknown user " + name);
    }
    // pw_dir points into buf, so the text is copied out before buf goes away.
    return std::string(pw.pw_dir != nullptr ? pw.pw_dir : "");
  }
}

Result<std::string> WorkingDirectory() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE || buf.size() >= (std::size_t{1} << 20)) return Error("getwd: " + ErrnoText(errno), errno);
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// Keeps the surviving elements on a stack and joins them at the end: "/a/./b/../c//" leaves "a"
// and "c" and gives "/a/c".
std::string CleanPath(const std::string& path) {
  const bool rooted = !path.empty() && path.front() == '/';
  // These views point into `path`, which must stay unchanged until the join.
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the previous real element; above the root it vanishes, and
      // at the start of a relative path it has to stay.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        // Kept elements pile up here: "../../x" stays as it is.
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

Status ResolvePath(std::string& path) {
  if (path.empty()) return Error("empty path");

  std::string expanded = path;
  if (path.front() == '~') {
    const auto slash = path.find('/');
    // "~bob/x" gives user "bob" and rest "/x"; "~/x" gives an empty user, which selects the
    // agent's own.
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    auto home = HomeDirectory(user);
    if (!home) return home.error();
    expanded = *home + rest;
  }

  // Also catches a home directory that is empty or relative in the user database.
  if (expanded.empty() || expanded.front() != '/') {
    auto cwd = WorkingDirectory();
    if (!cwd) return cwd.error();
    expanded = *cwd + "/" + expanded;
  }
  // Assigned only after every step that can fail, so an error leaves the caller's text alone.
  path = CleanPath(expanded);
  return OkStatus();
}

}  // namespace quorl
