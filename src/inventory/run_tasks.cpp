#include "inventory/run_tasks.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace quorl::inventory {

void RunTasks(std::size_t count, std::size_t maxThreads, const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) task(i);
  };
  std::vector<std::thread> threads;
  threads.reserve(std::min(maxThreads, count));
  while (threads.size() < std::min(maxThreads, count)) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  // Out of threads altogether: the work still gets done, on this thread.
  if (threads.empty()) work();
  for (auto& t : threads) t.join();
}

}  // namespace quorl::inventory
