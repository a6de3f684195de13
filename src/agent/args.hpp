#pragma once

// The option record. The groups are base classes so that their fields behave as
// fields of Args (one flat set of options), while validation paths still name them.

#include <optional>
#include <string>

namespace quorl::agent {

struct CommonArgs {
  bool Version = false;
  bool DetailVersion = false;
  bool DoDebug = false;
  std::string TlsConfig;
};

struct CommonAgentArgs : CommonArgs {
  bool OnlyDump = false;
  std::string SrvUri;
  std::optional<std::string> NbName;
};

struct Args : CommonAgentArgs {
  std::optional<std::string> LvUri;
};

}  // namespace quorl::agent
