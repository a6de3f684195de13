#pragma once

// A logger that passes every message on to another one, but holds each caller
// until it is released. Work started early, alongside earlier steps of the run,
// can go ahead while its messages still reach the log after theirs, in the
// order a run that did one step after the other would give.

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "log/logger.hpp"

namespace quorl::log {

class HeldLogger final : public Logger {
 public:
  // `target` keeps its own set-up and shut-down; it must outlive this logger's
  // callers. Debug messages pass when `target` has debug on.
  explicit HeldLogger(Logger& target);

  // Lets every held caller, and every later one, through to the target.
  void Release();

  Status Setup() override { return OkStatus(); }
  Status Shutdown() override { return OkStatus(); }
  [[nodiscard]] std::string TypeName() const override { return target_.TypeName(); }

 protected:
  void Write(Level level, std::string_view message) override;

 private:
  Logger& target_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

}  // namespace quorl::log
