/*
 * Helpers the end-to-end tests share: one starts the agent and gathers its result and log, the
 * others build its input or examine text it wrote.
 */
#include "e2e/e2e_support.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <regex>

namespace quorl::test {

std::vector<std::string> AgentEnv(const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "TZ=UTC"};
  // Appended, not merged: a name repeated in extraEnv stays in the list twice.
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return env;
}

AgentRun RunAgent(const std::vector<std::string>& args, const std::string& cwd,
                  const std::vector<std::string>& extraEnv, int timeout_s, const std::vector<int>& closed) {
  std::vector<std::string> argv{QUORL_AGENT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::vector<std::string> env = AgentEnv(extraEnv);
  AgentRun run;
  run.result = RunProcess(argv, &env, cwd, timeout_s, closed);
  struct stat st {};
  const std::string logPath = cwd + "/quorl_agent.log";
  // No log file leaves run.log empty; one left in cwd by an earlier run is not removed first.
  if (::stat(logPath.c_str(), &st) == 0) run.log = ReadFile(logPath);
  return run;
}

std::string ClientJson(const std::string& cert, const std::string& key, const std::string& ca) {
  // Paths are pasted in unescaped, so they must hold no quote or backslash.
  const std::string cas = ca.empty() ? "" : R"(,"ca_certs":[")" + ca + R"("])";
  return R"({"certs":[{"cert":")" + cert + R"(","key":")" + key + R"("}])" + cas + "}";
}

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Resuming past the whole match counts "aa" in "aaaa" twice; an empty part would never advance.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

bool HasStdLogPrefix(const std::string& line) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_search(line, prefix);
}

}  // namespace quorl::test
