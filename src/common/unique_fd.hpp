#pragma once

// A move-only owner of one file descriptor, closed exactly once.

#include <unistd.h>

#include <utility>

namespace quorl {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool Valid() const { return fd_ >= 0; }

  // Closes the descriptor and returns close(2)'s result (0 when none was open),
  // for callers that report a failed close.
  int Close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1));
  }
  void Reset() { static_cast<void>(Close()); }

 private:
  int fd_ = -1;
};

}  // namespace quorl
