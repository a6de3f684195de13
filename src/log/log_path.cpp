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

std::string ParentDir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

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
