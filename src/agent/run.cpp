#include "agent/run.hpp"

#include "common/fatal.hpp"

namespace quorl::agent {

int Main(int /*argc*/, char** /*argv*/) {
  MarkMainThread();
  FatalStop("not yet built");
}

}  // namespace quorl::agent
