/*
 * Tests a candidate by really opening it, so success leaves the caller with a descriptor ready for
 * use.
 */
#include "log/log_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "log/file_logger.hpp"

namespace quorl::log {

Result<UniqueFd> TryLogFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOENT also covers a missing parent directory; other failures reject the path before
    // anything is created.
    if (errno != ENOENT) return PathError("stat", path, errno);
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    if (ec) return PathError("mkdir", dir, ec.value());
  }
  return OpenLogFile(path);
}

}  // namespace quorl::log
