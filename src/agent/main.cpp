/*
 * Runs the agent's Main and passes its status to ExitNow.
 */
#include "agent/run.hpp"
#include "common/fatal.hpp"

int main(int argc, char** argv) { quorl::ExitNow(quorl::agent::Main(argc, argv)); }
