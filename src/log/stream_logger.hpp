#pragma once

// The standard-output back end: records in the log-file form, written straight
// to a descriptor that the logger does not own (standard output by default).

#include <unistd.h>

#include <string>
#include <string_view>

#include "log/backend.hpp"
#include "log/record_writer.hpp"

namespace quorl::log {

class StreamLogger : public Backend {
 public:
  // Header options default to the agent's fixed ones for `debug`.
  explicit StreamLogger(DebugSwitch debug, int fd = STDOUT_FILENO);
  StreamLogger(DebugSwitch debug, int fd, unsigned header_flags);

  Status SetPrefix(std::string_view prefix) override;
  [[nodiscard]] std::string Prefix() const override { return prefix_; }
  Status Setup() override;
  Status Shutdown() override { return OkStatus(); }
  [[nodiscard]] std::string TypeName() const override { return "stdout"; }

 protected:
  void Write(Level level, std::string_view message) override { writer_.Write(level, message); }

 private:
  int fd_;
  std::string prefix_ = " ";
  RecordWriter writer_;
};

}  // namespace quorl::log
