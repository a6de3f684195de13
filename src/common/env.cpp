/*
 * Looks variables up with getenv and returns copies, which later environment changes cannot alter.
 */
#include "common/env.hpp"

#include <cstdlib>

namespace quorl {

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace quorl
