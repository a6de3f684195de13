// What the quiet set-up of libvirt's log does to the environment, around the
// one moment libvirt reads it.

#include "inventory/libvirt_log.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorl::inventory {
namespace {

const char* const kVariables[] = {"LIBVIRT_DEBUG", "LIBVIRT_LOG_FILTERS", "LIBVIRT_LOG_OUTPUTS"};

std::optional<std::string> Get(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

TEST(QuietLibvirtLogTest, SetsOutputsOnlyWhileHeldAndOnlyWhenNoLogWasAskedFor) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> given;
    std::optional<std::string> whileHeld;  // LIBVIRT_LOG_OUTPUTS
  } const cases[] = {
      {"nothing set", {}, "4:file:/dev/null"},
      {"outputs empty", {{"LIBVIRT_LOG_OUTPUTS", ""}}, "4:file:/dev/null"},
      {"debug empty", {{"LIBVIRT_DEBUG", ""}}, "4:file:/dev/null"},
      {"debug", {{"LIBVIRT_DEBUG", "1"}}, std::nullopt},
      {"filters", {{"LIBVIRT_LOG_FILTERS", "1:util"}}, std::nullopt},
      {"outputs", {{"LIBVIRT_LOG_OUTPUTS", "1:stderr"}}, "1:stderr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* v : kVariables) ::unsetenv(v);
    for (const auto& [name, value] : c.given) ::setenv(name, value, 1);
    std::vector<std::optional<std::string>> before;
    for (const char* v : kVariables) before.push_back(Get(v));
    {
      const QuietLibvirtLog quiet;
      EXPECT_EQ(Get("LIBVIRT_LOG_OUTPUTS"), c.whileHeld);
    }
    // Afterwards the environment is as it was given, an empty value included.
    for (std::size_t i = 0; i < std::size(kVariables); ++i) EXPECT_EQ(Get(kVariables[i]), before[i]) << kVariables[i];
  }
  for (const char* v : kVariables) ::unsetenv(v);
}

}  // namespace
}  // namespace quorl::inventory
