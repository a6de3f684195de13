// The bounded runner of the per-domain tasks: every task once, and a wait that
// gives up on tasks stuck for good once it is told their connection is gone.

#include "inventory/run_tasks.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorl::inventory {
namespace {

TEST(RunTasks, RunsEveryTaskOnceOnBoundedThreads) {
  struct Case {
    std::size_t count;
    std::size_t maxThreads;
  };
  for (const Case c : {Case{0, 16}, Case{1, 16}, Case{1000, 16}, Case{5, 1}, Case{3, 0}}) {
    std::vector<std::atomic<int>> calls(c.count);
    std::mutex mu;
    std::set<std::thread::id> threads;
    const bool ended = RunTasks(
        c.count, c.maxThreads,
        [&](std::size_t i) {
          ++calls[i];
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
        },
        [] { return true; });
    EXPECT_TRUE(ended);
    for (const auto& n : calls) EXPECT_EQ(n.load(), 1) << c.count;
    EXPECT_LE(threads.size(), std::max<std::size_t>(c.maxThreads, 1)) << c.count;
  }
}

TEST(RunTasks, GivesUpOnStuckTasksOnceTheConnectionIsGone) {
  // The stuck task waits on what is never set, for as long as the process
  // lives; it owns its share of the promise.
  auto never = std::make_shared<std::promise<void>>();
  std::shared_future<void> stuck = never->get_future().share();
  auto done = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> askedOnce{false};
  const bool ended = RunTasks(
      4, 2,
      [stuck, done, never](std::size_t i) {
        if (i == 0) stuck.wait();
        ++*done;
      },
      [&] {
        // Dead from the first question on.
        askedOnce = true;
        return false;
      });
  EXPECT_FALSE(ended);
  EXPECT_TRUE(askedOnce.load());
}

TEST(RunTasks, AliveConnectionIsWaitedFor) {
  // A task that takes a while, with the connection alive: the wait goes on.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> questions{0};
  const bool ended = RunTasks(
      2, 2, [gate](std::size_t) { gate.wait(); },
      [&] {
        // Let the tasks go after the first question: the wait must have kept
        // going past it to see them end.
        if (questions++ == 0) release.set_value();
        return true;
      });
  EXPECT_TRUE(ended);
  EXPECT_GE(questions.load(), 1);
}

}  // namespace
}  // namespace quorl::inventory
