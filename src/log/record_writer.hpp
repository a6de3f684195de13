#pragma once

// The record form shared by the log file and standard output, and the back end
// that both build on: the prefix, the date and the time to the microsecond in
// UTC, with debug on the source location, then "[LEVEL] message" and a line
// feed. Each record goes out with one write(2), so that nothing waits in a
// user-space buffer that an exit would drop.

#include <chrono>
#include <string>
#include <string_view>

#include "log/backend.hpp"

namespace quorl::log {

// Trailing blanks removed and exactly one blank appended.
[[nodiscard]] std::string NormalizeRecordPrefix(std::string_view prefix);

// One whole record, line feed included. `location` ("path:line") is shown when
// it is not empty.
[[nodiscard]] std::string FormatRecord(std::string_view prefix, std::chrono::system_clock::time_point when,
                                       std::string_view location, Level level, std::string_view message);

// The source location that records carry with debug on: the write step of the
// record back end, the same on every record.
[[nodiscard]] std::string_view RecordSourceLocation();

// The log-file and standard-output back ends, but for where their records go.
class RecordBackend : public Backend {
 public:
  // Keeps the prefix in the record form (NormalizeRecordPrefix) for every
  // later record.
  Status SetPrefix(std::string_view prefix) final;
  [[nodiscard]] std::string Prefix() const final { return prefix_; }
  [[nodiscard]] int RecordFd() const final { return fd_; }

 protected:
  explicit RecordBackend(DebugSwitch debug) : Backend(debug) {}

  // The descriptor the records go to, which the back end does not own; with
  // -1, as before the first Setup, records are dropped.
  void SetFd(int fd) { fd_ = fd; }
  // Writes one record; a failed write is ignored, as there is nowhere left to
  // report it.
  Status Write(Level level, std::string_view message) final;

 private:
  int fd_ = -1;
  std::string prefix_ = " ";
};

}  // namespace quorl::log
