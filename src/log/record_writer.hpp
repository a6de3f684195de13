#pragma once

// The record form shared by the log file and standard output: prefix, a header
// whose detail the header options choose, "[LEVEL] message" and a line feed.
// Each record is written with write(2) under one lock, so records from several
// threads never interleave and nothing waits in a user-space buffer.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "log/logger.hpp"

namespace quorl::log {

// Header options, as a set of bits.
inline constexpr unsigned kHeaderDate = 1;
inline constexpr unsigned kHeaderTime = 2;
inline constexpr unsigned kHeaderMicroseconds = 4;
inline constexpr unsigned kHeaderLongFile = 8;
inline constexpr unsigned kHeaderUtc = 32;

// The agent's fixed header options: date, time with microseconds, in UTC; with
// debug on, the source location too.
[[nodiscard]] unsigned stdlibLogFlags(DebugSwitch debug);

// Trailing blanks removed and exactly one blank appended.
[[nodiscard]] std::string NormalizeRecordPrefix(std::string_view prefix);

// One whole record, line feed included. `location` is "path:line" and is shown
// only when `flags` holds kHeaderLongFile.
[[nodiscard]] std::string FormatRecord(std::string_view prefix, unsigned flags,
                                       std::chrono::system_clock::time_point when, std::string_view location,
                                       Level level, std::string_view message);

class RecordWriter {
 public:
  // A writer with no descriptor drops its records until SetFd gives it one.
  explicit RecordWriter(unsigned flags) : flags_(flags) {}

  // The descriptor is not owned; -1 drops records.
  void SetFd(int fd);
  void SetPrefix(std::string prefix);
  [[nodiscard]] std::string Prefix() const;

  // Writes one record; a failed write is ignored, as there is nowhere left to
  // report it.
  void Write(Level level, std::string_view message);

  // The source location that records carry with the long-file option: the write
  // step of this writer, the same on every record.
  [[nodiscard]] static std::string_view SourceLocation();

 private:
  mutable std::mutex mu_;
  int fd_ = -1;
  std::string prefix_;
  unsigned flags_;
};

}  // namespace quorl::log
