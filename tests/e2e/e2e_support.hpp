#pragma once

// Runs the built agent as an operator would: in a directory of its own (where its
// log file lands on a host without journal or syslog), with a clean environment.

#include <cstddef>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace quorl::test {

struct AgentRun {
  ProcessResult result;
  std::string log;  // the content of quorl_agent.log in the run's directory, if any
};

// The environment the agent runs with: PATH, HOME and TZ=UTC, then `extraEnv`
// ("NAME=value").
std::vector<std::string> AgentEnv(const std::vector<std::string>& extraEnv = {});

// Runs quorl_agent with `args` in `cwd`, with the environment of AgentEnv(extraEnv) only,
// and with the standard descriptors in `closed` closed (see RunProcess).
AgentRun RunAgent(const std::vector<std::string>& args, const std::string& cwd,
                  const std::vector<std::string>& extraEnv = {}, int timeout_s = 120,
                  const std::vector<int>& closed = {});

// The JSON TLS configuration naming the client certificate `cert` and its
// `key`, and the CA file `ca` unless it is empty.
std::string ClientJson(const std::string& cert, const std::string& key, const std::string& ca);

// How many times `part` occurs in `text`, without overlaps.
std::size_t CountOf(const std::string& text, const std::string& part);

// True when `line` starts with the fatal stop's "YYYY/MM/DD hh:mm:ss " prefix.
bool HasStdLogPrefix(const std::string& line);

}  // namespace quorl::test
