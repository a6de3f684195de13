#include "common/fatal.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "common/io.hpp"

namespace quorl {
namespace {

std::thread::id g_main_thread;
std::vector<std::function<void()>>& Steps() {
  static std::vector<std::function<void()>> steps;
  return steps;
}
// Serialises fatal stops: a second thread that fails meanwhile waits for the exit.
std::mutex g_fatal_mutex;

}  // namespace

void MarkMainThread() { g_main_thread = std::this_thread::get_id(); }

void RegisterCleanup(std::function<void()> step) { Steps().push_back(std::move(step)); }

void RunCleanups() {
  auto& steps = Steps();
  while (!steps.empty()) {
    auto step = std::move(steps.back());
    steps.pop_back();
    step();
  }
}

void WriteStdLog(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char prefix[32];
  const std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line.append(text);
  line.push_back('\n');
  (void)WriteAll(STDERR_FILENO, line);
}

void FatalStop(std::string_view text) {
  std::lock_guard lock(g_fatal_mutex);
  std::fflush(stdout);
  WriteStdLog(text);
  if (std::this_thread::get_id() == g_main_thread) RunCleanups();
  std::string report("quorl_agent: fatal: ");
  report.append(text);
  report.push_back('\n');
  (void)WriteAll(STDERR_FILENO, report);
  std::fflush(nullptr);
  ::_exit(kExitFatal);
}

void ExitAfterCleanup(int status) {
  std::fflush(stdout);
  RunCleanups();
  std::fflush(nullptr);
  ::_exit(status);
}

void ExitNow(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace quorl
