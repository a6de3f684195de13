#include "version/semver.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quorl::version {
namespace {

struct Case {
  const char* in;
  const char* canonical;  // empty: not a valid version
};

const Case kCases[] = {
    // Full versions.
    {"v0.0.0", "v0.0.0"},
    {"v1.2.3", "v1.2.3"},
    {"v10.20.30", "v10.20.30"},
    {"v18446744073709551616.0.0", "v18446744073709551616.0.0"},  // validity does not bound the size
    // Shorthands are completed with zeros.
    {"v1", "v1.0.0"},
    {"v0", "v0.0.0"},
    {"v2.1", "v2.1.0"},
    // Pre-release parts stay, build metadata goes.
    {"v1.2.3-rc1", "v1.2.3-rc1"},
    {"v1.2.3-rc.1", "v1.2.3-rc.1"},
    {"v1.2.3-0", "v1.2.3-0"},
    {"v1.2.3-0a", "v1.2.3-0a"},  // not numeric, so the leading zero is fine
    {"v1.2.3-x-y-z.--", "v1.2.3-x-y-z.--"},
    {"v1.2.3+build.5", "v1.2.3"},
    {"v1.2.3+007", "v1.2.3"},  // build metadata may have leading zeros
    {"v1.2.3-abc1234+4.dirty", "v1.2.3-abc1234"},
    {"v2.0.1+0.dirty", "v2.0.1"},
    // Not valid.
    {"", ""},
    {"v", ""},
    {"1.2.3", ""},
    {"V1.2.3", ""},
    {"v01.2.3", ""},
    {"v1.02.3", ""},
    {"v1.2.03", ""},
    {"v1.", ""},
    {"v1.2.", ""},
    {"v1..3", ""},
    {"v1.2.3.4", ""},
    {"v1.2-rc1", ""},  // only a full version may have a pre-release part
    {"v1-rc1", ""},
    {"v1.2+build", ""},
    {"v1.2.3-", ""},
    {"v1.2.3+", ""},
    {"v1.2.3-rc..1", ""},
    {"v1.2.3-rc.", ""},
    {"v1.2.3-01", ""},
    {"v1.2.3-rc.01", ""},
    {"v1.2.3-0123456", ""},  // an all-digit abbreviated hash with a leading zero
    {"v1.2.3+a+b", ""},
    {"v1.2.3+a..b", ""},
    {"v1.2.3-a_b", ""},
    {"v1.2.3 ", ""},
    {" v1.2.3", ""},
    {"v1.2.3-ü", ""},
    {"git-0123456789abcdef", ""},
};

// The canonical form of a parsed version: shorthands completed with zeros, the
// pre-release part kept and the build metadata dropped.
std::string Canonical(const std::optional<Semver>& v) {
  if (!v) return "";
  std::string out = "v" + std::string(v->major) + "." + std::string(v->minor) + "." + std::string(v->patch);
  if (!v->pre.empty()) out += "-" + std::string(v->pre);
  return out;
}

TEST(Semver, ValidityAndCanonicalForm) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("version \"") + c.in + "\"");
    EXPECT_EQ(Canonical(ParseSemver(c.in)), c.canonical);
  }
}

TEST(Semver, EmbeddedNulIsInvalid) {
  using namespace std::string_literals;
  EXPECT_FALSE(ParseSemver("v1.2.3\0"s).has_value());
  EXPECT_FALSE(ParseSemver("v1.2.3+a\0b"s).has_value());
}

}  // namespace
}  // namespace quorl::version
