#include "inventory/libvirt_log.hpp"

#include <cstdlib>

namespace quorl::inventory {
namespace {

// libvirt's output at its highest level, error, to a file that swallows it.
// libvirt has no output that drops everything: an empty setting makes it fall
// back to standard error.
constexpr const char* kOutputsVariable = "LIBVIRT_LOG_OUTPUTS";
constexpr const char* kQuietOutputs = "4:file:/dev/null";

// libvirt ignores these variables when they are empty, so only a text counts
// as the operator asking for its log.
bool Given(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

QuietLibvirtLog::QuietLibvirtLog() {
  if (Given("LIBVIRT_DEBUG") || Given("LIBVIRT_LOG_FILTERS") || Given(kOutputsVariable)) return;
  wasEmpty_ = std::getenv(kOutputsVariable) != nullptr;
  set_ = ::setenv(kOutputsVariable, kQuietOutputs, 1) == 0;
}

QuietLibvirtLog::~QuietLibvirtLog() {
  if (!set_) return;
  if (wasEmpty_) {
    (void)::setenv(kOutputsVariable, "", 1);
  } else {
    (void)::unsetenv(kOutputsVariable);
  }
}

}  // namespace quorl::inventory
