// The bounded runner of the per-domain tasks: every task once, on no more
// threads than allowed, and on the calling thread alone when one is allowed.

#include "inventory/run_tasks.hpp"

#include <algorithm>
#include <atomic>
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
    bool callerOnly;  // every task must run on the calling thread
  };
  for (const Case c : {Case{0, 16, true}, Case{1, 16, true}, Case{1000, 16, false}, Case{5, 1, true},
                       Case{3, 0, true}}) {
    std::vector<std::atomic<int>> calls(c.count);
    std::mutex mu;
    std::set<std::thread::id> threads;
    RunTasks(c.count, c.maxThreads, [&](std::size_t i) {
      ++calls[i];
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    });
    for (const auto& n : calls) EXPECT_EQ(n.load(), 1) << c.count;
    EXPECT_LE(threads.size(), std::max<std::size_t>(c.maxThreads, 1)) << c.count;
    if (c.callerOnly) {
      for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id()) << c.count << " " << c.maxThreads;
    } else {
      EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "the caller waits while the threads work";
    }
  }
}

}  // namespace
}  // namespace quorl::inventory
