#pragma once

// The hand-over structures of the domain collection: a closable queue with a
// fixed capacity, and a counter that a waiter blocks on until it reaches zero.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace quorl::inventory {

// A queue with room for `capacity` entries. Producers are sized so that posting
// never has to wait; a post to a full or closed queue is refused instead. Taking
// waits for an entry, and yields nothing once the queue is closed and empty.
template <class T>
class ClosableQueue {
 public:
  explicit ClosableQueue(std::size_t capacity) : capacity_(capacity) {}

  [[nodiscard]] bool Post(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  [[nodiscard]] std::optional<T> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

// Counts tasks still running; Wait returns once the count is back at zero.
class CompletionCounter {
 public:
  void Add(std::size_t n) {
    std::lock_guard lock(mu_);
    count_ += n;
  }

  void Done() {
    bool zero = false;
    {
      std::lock_guard lock(mu_);
      zero = --count_ == 0;
    }
    if (zero) cv_.notify_all();
  }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

}  // namespace quorl::inventory
