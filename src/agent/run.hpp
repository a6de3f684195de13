#pragma once

namespace quorl::agent {

// The run sequence: parses the options, builds the version record and logger,
// answers the version options, loads the TLS settings, collects and encodes the
// inventory, and dumps or delivers it. Returns the exit status, with the logger
// shut down, for the caller to end the process with (ExitNow); does not return
// at all when it ends through the help listing, the fatal stop or the dump exit.
int Main(int argc, char** argv);

}  // namespace quorl::agent
