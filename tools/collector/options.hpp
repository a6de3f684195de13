#pragma once

// The collector's command line.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace quorl::collector {

struct Options {
  std::string listenHost = "127.0.0.1";
  std::string listenPort = "44333";
  std::string certFile;
  std::string keyFile;
  std::string caFile;
  std::string outDir;
  std::uint64_t maxFrame = 64ULL * 1024 * 1024;
  // Seconds a client gets for its handshake and again for its whole frame.
  int timeoutSeconds = 30;
  // Connections served at once; further clients wait in the listen backlog.
  int maxConnections = 16;
  bool once = false;
  bool help = false;
};

// The usage text printed for --help and after a command-line error.
[[nodiscard]] std::string UsageText();

// Parses argv[1..]. Every option takes its value as the next argument or after "=".
[[nodiscard]] Result<Options> ParseOptions(const std::vector<std::string>& args);

}  // namespace quorl::collector
