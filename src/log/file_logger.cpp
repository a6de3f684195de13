#include "log/file_logger.hpp"

#include <cerrno>
#include <utility>

#include "common/safe_file.hpp"

namespace quorl::log {

Status FileLogger::DoSetup() {
  if (!fd_.Valid()) {
    auto opened = OpenForWrite(path_, WriteMode::Append);
    if (!opened) return opened.error();
    fd_ = std::move(*opened);
  }
  SetFd(fd_.get());
  return OkStatus();
}

Status FileLogger::DoShutdown() {
  SetFd(-1);
  if (!fd_.Valid()) return OkStatus();
  if (fd_.Close() != 0 && errno != EINTR) return PathError("close", path_, errno);
  return OkStatus();
}

}  // namespace quorl::log
