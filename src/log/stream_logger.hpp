#pragma once

// The standard-output back end: records in the log-file form, written straight
// to a descriptor that the logger does not own (standard output by default).

#include <unistd.h>

#include <string>

#include "log/record_writer.hpp"

namespace quorl::log {

class StreamLogger : public RecordBackend {
 public:
  explicit StreamLogger(DebugSwitch debug, int fd = STDOUT_FILENO) : RecordBackend(debug), target_(fd) {}

  [[nodiscard]] std::string TypeName() const override { return "stdout"; }

 protected:
  Status DoSetup() override {
    SetFd(target_);
    return OkStatus();
  }
  Status DoShutdown() override { return OkStatus(); }

 private:
  // Where records go from the first Setup on; before it they are dropped, as
  // with every record back end.
  int target_;
};

}  // namespace quorl::log
