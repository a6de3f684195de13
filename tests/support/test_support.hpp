#pragma once

// Shared fixtures for the tests: temporary directories, environment variables
// set for a scope, running a command and capturing its output, and a logger
// that keeps its messages in memory.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "log/logger.hpp"

namespace quorl::test {

// A fresh directory under /tmp, removed with its contents on destruction.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  [[nodiscard]] const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  [[nodiscard]] std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets the environment variable `name` to `value`, or unsets it when `value`
// is absent, for as long as this lives; what it was before comes back
// afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Writes `content` to `path`; a new file gets mode 0644 whatever the umask.
void WriteFile(const std::string& path, const std::string& content);
[[nodiscard]] std::string ReadFile(const std::string& path);

// The lines of `text`, without their line feeds.
[[nodiscard]] std::vector<std::string> Lines(const std::string& text);

// A descriptor a child writes to, and the text its bytes are appended to.
struct DrainedFd {
  int fd;
  std::string* into;
};

// Reads every descriptor of `fds` into its text until each has reached end of
// file or failed, closing each as it does. When `timeout` passes first, the
// child `pid` is killed with SIGKILL, the descriptors still open are closed,
// and the result is true.
[[nodiscard]] bool DrainUntilClosed(pid_t pid, const std::vector<DrainedFd>& fds, std::chrono::milliseconds timeout);

// Forks and runs argv[0] with `argv` and the environment `env` (nullptr:
// inherit) in `cwd` (empty: this directory), with nothing on standard input and
// `out` and `err` as standard output and standard error. The descriptors in
// `close_in_child` are closed in the child once those are in place. Returns the
// child's pid.
[[nodiscard]] pid_t SpawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                                 const std::string& cwd, int out, int err, const std::vector<int>& close_in_child = {});

// The outcome of a finished child process.
struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] with `argv` and the given environment (nullptr: inherit), feeding
// nothing on standard input, and waits for it. Kills it after `timeout_s` seconds.
// The descriptors in `closed` (of 0, 1 and 2) are closed in the child before it
// starts, as a careless caller would leave them; output it then writes there is
// not captured.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>* env = nullptr,
                         const std::string& cwd = {}, int timeout_s = 120, const std::vector<int>& closed = {});

// A logger that records each message with its level, for tests of code that logs.
class CaptureLogger : public log::Logger {
 public:
  struct Entry {
    log::Level level;
    std::string message;
  };
  explicit CaptureLogger(log::DebugSwitch debug = log::DebugSwitch::On) : Logger(debug) {}
  [[nodiscard]] std::string TypeName() const override { return "capture"; }
  [[nodiscard]] std::vector<Entry> Entries() const;

 protected:
  Status DoSetup() override { return OkStatus(); }
  Status DoShutdown() override { return OkStatus(); }
  Status Write(log::Level level, std::string_view message) override;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace quorl::test
