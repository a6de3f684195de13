#include "agent/args.hpp"
