#pragma once

// The one way a run ends on an unrecoverable error, and the way every run ends.
//
// The fatal stop writes the error text to standard error behind a local
// "YYYY/MM/DD hh:mm:ss " prefix, runs the registered clean-up step (the run
// registers its logger's shutdown), writes a termination report that repeats
// the text, and exits with status 2.

#include <string_view>

#include "common/error.hpp"

namespace quorl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFatal = 2;

// The clean-up step the fatal stop runs: `step(context)`. There is one step at
// a time; setting another replaces it, and a null step clears it.
using FatalCleanup = void (*)(void* context);
void SetFatalCleanup(FatalCleanup step, void* context);

// Writes `text` and a line feed to standard error behind the local date-and-time
// prefix, as the process-wide standard logger does.
void WriteStdLog(std::string_view text);

// Ends the process with status 2 as described above. Only the first call
// does so; a call from another thread meanwhile never returns.
[[noreturn]] void FatalStop(std::string_view text);
[[noreturn]] inline void FatalStop(const Error& e) { FatalStop(e.Text()); }

// Ends the process with `status` at once, running no clean-up step.
[[noreturn]] void ExitNow(int status);

}  // namespace quorl
