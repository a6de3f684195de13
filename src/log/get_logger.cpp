// Choosing the back end: the journal, then syslog, then a log file, then
// standard output, whichever the host offers first.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "common/resolve_path.hpp"
#include "common/safe_file.hpp"
#include "log/file_logger.hpp"
#include "log/journal_logger.hpp"
#include "log/logger.hpp"
#include "log/stream_logger.hpp"
#include "log/syslog_logger.hpp"
#include "log/unix_socket.hpp"
#include "common/unique_fd.hpp"

namespace quorl::log {
namespace {

enum class DevLog { Absent, Socket };

// Looks `path` up, following symbolic links: a regular file counts as absent,
// anything else as the syslog daemon's socket. A path that is there but whose
// status cannot be read is an error.
Result<DevLog> ProbeDevLog(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return DevLog::Absent;
    return PathError("stat", path, errno);
  }
  return S_ISREG(st.st_mode) ? DevLog::Absent : DevLog::Socket;
}

// Whether `path` can serve as the log file. When the file does not exist yet,
// its directory is made first, with every missing parent (0777 less the
// umask), which fails when something that is not a directory stands on the
// way; then the file is opened for appending (created 0600 when missing). The
// open descriptor is returned for the file back end to write through, so that
// a run opens its log file once.
Result<UniqueFd> TryLogFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathError("stat", path, errno);
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    if (ec) return PathError("mkdir", dir, ec.value());
  }
  return OpenForWrite(path, WriteMode::Append);
}

// The first log file candidate that can be created or appended to, with the
// descriptor its test opened; a failed candidate is skipped silently.
struct LogFile {
  std::string path;
  UniqueFd fd;
};
std::optional<LogFile> FirstUsableLogFile(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    std::string path = candidate;
    if (!ResolvePath(path).ok()) continue;
    if (auto opened = TryLogFile(path); opened.ok()) return LogFile{std::move(path), std::move(*opened)};
  }
  return std::nullopt;
}

Result<std::unique_ptr<Backend>> ChooseBackend(DebugSwitch debug, const LoggerPaths& paths) {
  if (ConnectUnix(SOCK_DGRAM, paths.journalSocket).Valid()) {
    return std::unique_ptr<Backend>(new JournalLogger(debug, paths.journalSocket));
  }
  auto devLog = ProbeDevLog(paths.devLog);
  if (!devLog) return devLog.error();
  if (*devLog == DevLog::Socket) return std::unique_ptr<Backend>(new SyslogLogger(debug, paths.syslogSockets));
  if (auto file = FirstUsableLogFile(paths.logFiles)) {
    return std::unique_ptr<Backend>(new FileLogger(debug, std::move(file->path), std::move(file->fd)));
  }
  return std::unique_ptr<Backend>(new StreamLogger(debug));
}

}  // namespace

Result<std::unique_ptr<Logger>> getLogger(DebugSwitch debug) { return getLogger(debug, LoggerPaths{}); }

Result<std::unique_ptr<Logger>> getLogger(DebugSwitch debug, const LoggerPaths& paths) {
  auto chosen = ChooseBackend(debug, paths);
  if (!chosen) return chosen.error();
  std::unique_ptr<Backend> backend = std::move(*chosen);
  if (Status s = backend->SetPrefix(kLogPrefix); !s) return s.error();
  if (Status s = backend->Setup(); !s) return s.error();
  backend->Debug("logger initialized of type %v with prefix %v", backend->TypeName(), backend->Prefix());
  return std::unique_ptr<Logger>(std::move(backend));
}

}  // namespace quorl::log
