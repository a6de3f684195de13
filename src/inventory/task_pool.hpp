#pragma once

// A fixed set of threads that runs submitted tasks in the order of submission.
// Many small tasks (one per domain) share a few threads, so thousands of tasks
// never mean thousands of threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorl::inventory {

class TaskPool {
 public:
  // Starts up to `threads` threads (at least one is asked for). When the system
  // refuses to start any, tasks run on the submitting thread instead, so that the
  // work still gets done.
  explicit TaskPool(std::size_t threads);
  // Runs every task already submitted, then joins the threads.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task`. Tasks start in submission order, so a task submitted last
  // starts only after every earlier task has started on some thread.
  void Submit(std::function<void()> task);

  [[nodiscard]] std::size_t ThreadCount() const { return threads_.size(); }

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorl::inventory
