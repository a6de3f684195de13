#include "log/logger.hpp"

#include "common/fatal.hpp"

namespace quorl::log {

Status Logger::Setup() {
  const std::lock_guard lock(mu_);
  return DoSetup();
}

Status Logger::Shutdown() {
  const std::lock_guard lock(mu_);
  return DoShutdown();
}

void Logger::Deliver(Level level, std::string_view message) {
  Status written;
  {
    const std::lock_guard lock(mu_);
    written = Write(level, message);
  }
  if (!written.ok()) FatalStop(written.error());
}

}  // namespace quorl::log
