/*
 * Workers draw indices from one shared atomic counter, so none runs twice and uneven tasks balance
 * out.
 */
#include "inventory/run_tasks.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace quorl::inventory {

void RunTasks(std::size_t count, std::size_t maxThreads, const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  const auto run = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) task(i);
  };
  const std::size_t wanted = std::min(maxThreads, count);
  std::vector<std::thread> threads;
  if (wanted > 1) {
    // An allocation failing once threads run would destroy them unjoined and terminate the
    // process.
    threads.reserve(wanted);
    try {
      while (threads.size() < wanted) threads.emplace_back(run);
    } catch (const std::system_error&) {
      // Out of threads: those started do the work.
    }
  }
  if (threads.empty()) run();
  // Workers hold references to `next` and `task`, so none may outlive this call.
  for (auto& t : threads) t.join();
}

}  // namespace quorl::inventory
