#include "common/fatal.hpp"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>

#include "common/io.hpp"

namespace quorl {
namespace {

FatalCleanup g_cleanup = nullptr;
void* g_cleanup_context = nullptr;

}  // namespace

void SetFatalCleanup(FatalCleanup step, void* context) {
  g_cleanup = step;
  g_cleanup_context = context;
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
  // Several threads can fail at once: a collection worker whose record cannot
  // be delivered, and the main thread giving up on libvirt. The first makes
  // the stop; any other waits here for the process to end under it, so the
  // clean-up step runs once and one text is reported.
  static std::atomic_flag stopping;
  if (stopping.test_and_set()) {
    for (;;) ::pause();
  }
  WriteStdLog(text);
  if (g_cleanup != nullptr) g_cleanup(g_cleanup_context);
  std::string report("quorl_agent: fatal: ");
  report.append(text);
  report.push_back('\n');
  (void)WriteAll(STDERR_FILENO, report);
  ExitNow(kExitFatal);
}

// Every way out of the process ends here, with _exit rather than exit. A
// libvirt collection that was given up goes on running, or waiting, on threads
// of its own; exit would run the static destructors and the libraries' exit handlers
// while those threads still use what they tear down. Nothing is lost by skipping
// them: every record and every text went out with write(2) before this point,
// and the program keeps nothing in a C stdio buffer.
void ExitNow(int status) { ::_exit(status); }

}  // namespace quorl
