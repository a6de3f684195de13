/*
 * Callers block in Write until Release sets a flag that is never cleared.
 */
#include "log/held_logger.hpp"

namespace quorl::log {

HeldLogger::HeldLogger(Logger& target)
    : Logger(target.DebugEnabled() ? DebugSwitch::On : DebugSwitch::Off), target_(target) {}

void HeldLogger::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

void HeldLogger::Write(Level level, std::string_view message) {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return released_; });
  }
  // mu_ is not held here, so a slow target does not delay Release.
  WriteTo(target_, level, message);
}

}  // namespace quorl::log
