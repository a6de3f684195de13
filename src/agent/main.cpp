#include "agent/run.hpp"

int main(int argc, char** argv) { return quorl::agent::Main(argc, argv); }
