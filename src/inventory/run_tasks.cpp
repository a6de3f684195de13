#include "inventory/run_tasks.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quorl::inventory {
namespace {

// What the threads share; each holds it, so it outlives a wait that gave up.
struct Work {
  Work(std::size_t n, std::function<void(std::size_t)> t) : count(n), task(std::move(t)) {}

  void Run() {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) task(i);
  }

  const std::size_t count;
  const std::function<void(std::size_t)> task;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;  // threads not yet done
};

}  // namespace

bool RunTasks(std::size_t count, std::size_t maxThreads, std::function<void(std::size_t)> task,
              const std::function<bool()>& alive) {
  auto work = std::make_shared<Work>(count, std::move(task));
  const std::size_t wanted = std::min(maxThreads, count);
  std::vector<std::thread> threads;
  threads.reserve(wanted);
  while (threads.size() < wanted) {
    {
      std::lock_guard lock(work->mu);
      ++work->running;
    }
    try {
      threads.emplace_back([work] {
        work->Run();
        std::lock_guard lock(work->mu);
        if (--work->running == 0) work->cv.notify_all();
      });
    } catch (const std::system_error&) {
      std::lock_guard lock(work->mu);
      --work->running;
      break;
    }
  }
  // Out of threads altogether: the work still gets done, on this thread.
  if (threads.empty()) {
    work->Run();
    return true;
  }

  std::unique_lock lock(work->mu);
  while (!work->cv.wait_for(lock, std::chrono::seconds(1), [&] { return work->running == 0; })) {
    lock.unlock();
    const bool stillAlive = alive();
    lock.lock();
    if (!stillAlive && work->running > 0) {
      lock.unlock();
      for (auto& t : threads) t.detach();
      return false;
    }
  }
  lock.unlock();
  for (auto& t : threads) t.join();
  return true;
}

}  // namespace quorl::inventory
