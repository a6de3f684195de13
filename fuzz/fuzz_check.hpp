#pragma once

// The one way a fuzz target reports a property that does not hold: a message on
// standard error, then an abort, which libFuzzer records as a crash with the
// input that caused it.

#include <cstdio>
#include <cstdlib>

namespace quorl::fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "property does not hold: %s\n", what);
  std::abort();
}

inline void check(bool condition, const char* what = "see the stack trace") {
  if (!condition) fail(what);
}

}  // namespace quorl::fuzz
