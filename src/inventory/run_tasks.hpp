#pragma once

// Runs many small tasks (one per domain) on a few threads, so that thousands of
// domains never mean thousands of threads.

#include <cstddef>
#include <functional>

namespace quorl::inventory {

// Calls `task(i)` once for every i below `count` and returns when every call
// has returned. With `maxThreads` above 1 the calls run on up to that many
// threads of their own, which take the next index as they come free, while the
// calling thread waits; with 1 (or 0) they run one after the other on the
// calling thread. When the system refuses to start more threads, those already
// running do the work, and when it refuses the first one, the calling thread does.
void RunTasks(std::size_t count, std::size_t maxThreads, const std::function<void(std::size_t)>& task);

}  // namespace quorl::inventory
