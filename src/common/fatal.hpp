#pragma once

// The one way a run ends on an unrecoverable error, and the clean-up steps it runs.
//
// The fatal stop writes the error text to standard error behind a local
// "YYYY/MM/DD hh:mm:ss " prefix, runs the registered clean-up steps newest first
// (only when called on the main thread), writes a termination report that repeats
// the text, and exits with status 2.

#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFatal = 2;

// Records the calling thread as the main thread; call once at the top of main().
void MarkMainThread();

// Adds a clean-up step. Only the main thread registers and runs steps.
void RegisterCleanup(std::function<void()> step);

// Runs the registered steps newest first and forgets them.
void RunCleanups();

// Writes `text` and a line feed to standard error behind the local date-and-time
// prefix, as the process-wide standard logger does.
void WriteStdLog(std::string_view text);

// Ends the process with status 2 as described above. Safe from any thread.
[[noreturn]] void FatalStop(std::string_view text);
[[noreturn]] inline void FatalStop(const Error& e) { FatalStop(e.Text()); }

// Flushes standard output, runs the clean-up steps and exits with `status`.
[[noreturn]] void ExitAfterCleanup(int status);

// Flushes standard output and exits with `status` at once, running no clean-up step.
[[noreturn]] void ExitNow(int status);

}  // namespace quorl
