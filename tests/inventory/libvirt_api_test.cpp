// libvirt's set-up at program start: it must start no thread, so that a run
// which ends before it opens a connection (help, version, a bad option, a TLS
// failure) stays a single thread.

#include "inventory/libvirt_api.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

namespace quorl::inventory {
namespace {

std::ptrdiff_t ThreadCount() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}

TEST(InitLibvirt, StartsNoThread) {
  const auto before = ThreadCount();
  const Status s = InitLibvirt();
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace quorl::inventory
