#include "log/file_logger.hpp"

#include <cerrno>
#include <utility>

#include "common/safe_file.hpp"

namespace quorl::log {

Result<UniqueFd> OpenLogFile(const std::string& path) { return OpenForWrite(path, WriteMode::Append); }

FileLogger::FileLogger(DebugSwitch debug, std::string path)
    : FileLogger(debug, std::move(path), stdlibLogFlags(debug)) {}

FileLogger::FileLogger(DebugSwitch debug, std::string path, unsigned header_flags)
    : Backend(debug), path_(std::move(path)), writer_(header_flags) {}

Status FileLogger::SetPrefix(std::string_view prefix) {
  prefix_ = NormalizeRecordPrefix(prefix);
  writer_.SetPrefix(prefix_);
  return OkStatus();
}

Status FileLogger::Setup() {
  auto opened = OpenLogFile(path_);
  if (!opened) return opened.error();
  writer_.SetPrefix(prefix_);
  // The writer moves to the new descriptor before the old one is closed, so no
  // record is written to a closed (or reused) descriptor number.
  writer_.SetFd(opened->Get());
  fd_ = std::move(*opened);
  return OkStatus();
}

Status FileLogger::Shutdown() {
  writer_.SetFd(-1);
  if (!fd_.Valid()) return OkStatus();
  if (fd_.Close() != 0 && errno != EINTR) return PathError("close", path_, errno);
  return OkStatus();
}

}  // namespace quorl::log
