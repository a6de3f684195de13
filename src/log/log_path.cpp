#include "log/log_path.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "log/file_logger.hpp"

namespace quorl::log {
namespace {

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::string(pw->pw_dir);
  }
  return Error("cannot determine the home directory");
}

Result<std::string> WorkingDir() {
  std::vector<char> buf(256);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return Error(ErrnoText(errno), errno);
    buf.resize(buf.size() * 2);
  }
}

std::string ParentDir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

Result<std::string> ResolveLogPath(std::string_view path) {
  std::string expanded(path);
  if (path == "~" || path.starts_with("~/")) {
    auto home = HomeDir();
    if (!home) return home.error();
    expanded = *home + std::string(path.substr(1));
  }
  if (!expanded.starts_with('/')) {
    auto cwd = WorkingDir();
    if (!cwd) return cwd.error();
    expanded = *cwd + "/" + expanded;
  }
  return CleanPath(expanded);
}

Status MakeDirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return PathError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = ParentDir(dir);
  if (parent != dir) {
    if (Status s = MakeDirAll(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0777) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile; only a directory will do.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
    return PathError("mkdir", dir, err);
  }
  return OkStatus();
}

Status TryLogFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathError("stat", path, errno);
    if (Status s = MakeDirAll(ParentDir(path)); !s) return s;
  }
  auto opened = OpenLogFile(path);
  if (!opened) return opened.error();
  return OkStatus();
}

}  // namespace quorl::log
