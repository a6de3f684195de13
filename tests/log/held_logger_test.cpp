// The held logger: messages of work that runs ahead reach the target only after
// the release, in the order they were made, with the target's debug switch.

#include "log/held_logger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace quorl::log {
namespace {

using test::CaptureLogger;

std::vector<std::string> Messages(const CaptureLogger& logger) {
  std::vector<std::string> out;
  for (const auto& e : logger.Entries()) out.push_back(e.message);
  return out;
}

TEST(HeldLogger, HoldsCallersUntilReleasedThenKeepsTheirOrder) {
  CaptureLogger target;
  HeldLogger held(target);
  std::atomic<int> written{0};
  std::thread ahead([&] {
    held.Debug("ahead %v", 1);
    ++written;
    held.Err("ahead %v", 2);
    ++written;
  });
  // The caller stays inside its first call for as long as the logger is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(written.load(), 0);
  target.Debug("before the release");
  EXPECT_EQ(Messages(target), std::vector<std::string>{"before the release"});

  held.Release();
  ahead.join();
  held.Warning("after the release");
  EXPECT_EQ(Messages(target),
            (std::vector<std::string>{"before the release", "ahead 1", "ahead 2", "after the release"}));
  const auto entries = target.Entries();
  EXPECT_EQ(entries[1].level, Level::Debug);
  EXPECT_EQ(entries[2].level, Level::Error);
  EXPECT_EQ(entries[3].level, Level::Warning);
}

TEST(HeldLogger, DebugFollowsTheTarget) {
  CaptureLogger quiet(DebugSwitch::Off);
  HeldLogger held(quiet);
  held.Release();
  held.Debug("dropped");
  held.Err("kept");
  EXPECT_FALSE(held.DebugEnabled());
  EXPECT_EQ(Messages(quiet), std::vector<std::string>{"kept"});
  EXPECT_EQ(held.TypeName(), "capture");
}

TEST(HeldLogger, ManyCallersAllPassOnceReleased) {
  CaptureLogger target;
  HeldLogger held(target);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&held, i] {
      for (int j = 0; j < 50; ++j) held.Err("caller %v message %v", i, j);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(target.Entries().empty());
  held.Release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(target.Entries().size(), 400u);
}

}  // namespace
}  // namespace quorl::log
