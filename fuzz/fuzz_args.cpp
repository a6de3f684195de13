// The option parser with an arbitrary argument vector and environment, followed
// by what the run does with a parsed record: defaults, validation, the debug
// dump and the server URI normalisation.
//
// Input: items separated by NUL bytes. An item that starts with byte 0x01 is an
// environment entry "NAME=value" (the 0x01 dropped); every other item is an
// argument. The first byte, when there is one, also sets the help width.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/args.hpp"
#include "agent/server_uri.hpp"
#include "fuzz_check.hpp"

using quorl::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view item = input.substr(start, end - start);
    if (!item.empty() && item.front() == '\x01') {
      const std::string_view entry = item.substr(1);
      const std::size_t eq = entry.find('=');
      if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    } else {
      argv.emplace_back(item);
    }
    start = end + 1;
  }
  const int width = size == 0 ? 80 : 1 + data[0];

  const quorl::EnvLookup lookup = [&env](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };

  quorl::agent::Args args;
  std::vector<quorl::agent::IgnoredArgument> ignored;
  const auto error = ParseArgs(args, argv, lookup, "quorl_agent", width, &ignored);
  if (error) {
    check(!error->message.empty());
    return 0;
  }
  for (const auto& argument : ignored) check(!quorl::agent::IgnoredArgumentWarning(argument).empty());
  (void)quorl::agent::DumpArgs(args);
  quorl::agent::FillDefaults(args);
  (void)quorl::agent::ValidateArgs(args);
  (void)quorl::agent::DumpArgs(args);
  auto uri = quorl::agent::NormaliseServerUri(args.SrvUri);
  if (uri.ok()) {
    check(!uri->scheme.empty());
    check(!uri->Port().empty());
  }
  return 0;
}
