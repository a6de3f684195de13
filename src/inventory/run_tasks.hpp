#pragma once

// Runs many small tasks (one per domain) on a few threads, so that thousands of
// domains never mean thousands of threads.

#include <cstddef>
#include <functional>

namespace quorl::inventory {

// Calls `task(i)` once for every i below `count`, on up to `maxThreads` threads
// of its own, which take the next index as they come free; the calling thread
// waits. When the system refuses to start more threads, those already running
// do the work, and when it refuses the first one, the calling thread does.
//
// Returns true once every call has returned. While it waits it asks `alive`
// once a second; when that answers false with calls still running, it returns
// false at once and leaves those calls on their threads, which it detaches. A
// call stuck for good (a libvirt call on a connection whose daemon stopped
// answering) then cannot hold the run. Everything `task` uses must therefore
// stay valid for as long as the process lives: it owns its state (a shared_ptr)
// or refers to objects that live until the process ends.
[[nodiscard]] bool RunTasks(std::size_t count, std::size_t maxThreads, std::function<void(std::size_t)> task,
                            const std::function<bool()>& alive);

}  // namespace quorl::inventory
