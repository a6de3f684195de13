#pragma once

// The log-file back end: records appended to one file, each written through
// before the call returns. The file is created 0600 and never truncated.

#include <string>

#include "common/unique_fd.hpp"
#include "log/record_writer.hpp"

namespace quorl::log {

class FileLogger : public RecordBackend {
 public:
  // `path` should be absolute, so that a later change of directory does not
  // move the file. `opened`, when given, is `path` already open for appending
  // (as the candidate test leaves it), and the first Setup writes through it.
  FileLogger(DebugSwitch debug, std::string path, UniqueFd opened = {})
      : RecordBackend(debug), path_(std::move(path)), fd_(std::move(opened)) {}

  // Opens the file for appending unless it is open already: from its first
  // Setup to Shutdown the back end writes through one descriptor, however often
  // Setup is called, so a run opens its log file once. The file is created
  // 0600; as it often lies in a directory others can write to, a symbolic
  // link, a special file or another user's file at the path is refused (see
  // OpenForWrite).
  [[nodiscard]] std::string TypeName() const override { return "file"; }

  [[nodiscard]] const std::string& Path() const { return path_; }

 protected:
  Status DoSetup() override;
  // Closes the file; a file that is already closed counts as success. A Setup
  // after it opens the file again.
  Status DoShutdown() override;

 private:
  std::string path_;
  UniqueFd fd_;
};

}  // namespace quorl::log
