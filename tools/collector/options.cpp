/*
 * Turns the command line into an Options record, or into an error for the first problem met.
 * ParseOptions goes through the arguments from left to right and overwrites the defaults in
 * Options, so the last use of a repeated option wins. Numbers pass through ParseNumber and the
 * listen address through SetListen, while file and directory paths are taken as given. Required
 * options can only be checked once the loop has seen all arguments.
 */
#include "options.hpp"

#include <charconv>
#include <optional>
#include <string_view>

#include "common/socket_address.hpp"

namespace quorl::collector {
namespace {

// Accepts decimal digits only, and they must fill the whole text: "30" gives 30, but "30s" stops
// at the "s" and gives nothing, as do "+30", " 30" and a number beyond 64 bits.
std::optional<std::uint64_t> ParseNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

Status SetListen(const std::string& text, Options& opts) {
  auto address = SplitHostPort(text);
  if (!address) return Error("--listen wants ADDR:PORT, got '" + text + "'");
  const auto number = ParseNumber(address->port);
  if (!number || *number > 65535) return Error("--listen has an invalid port '" + address->port + "'");
  // Written only after both checks pass, so a refused address leaves the defaults alone. The port
  // stays text because Server::Listen hands it to getaddrinfo; the number served only for the
  // range check.
  opts.listenHost = std::move(address->host);
  opts.listenPort = std::move(address->port);
  return OkStatus();
}

}  // namespace

// The defaults are typed in by hand and must be changed along with those in Options; 67108864 is
// its 64 * 1024 * 1024.
std::string UsageText() {
  return "Usage: quorl_collector --cert FILE --key FILE --ca FILE --out DIR [options]\n"
         "\n"
         "Receives framed inventory reports over TLS 1.3 with client certificates,\n"
         "stores each one as a file in DIR and answers one byte.\n"
         "\n"
         "  --listen ADDR:PORT   address to listen on (default 127.0.0.1:44333; port 0 picks one)\n"
         "  --cert FILE          server certificate chain (PEM)\n"
         "  --key FILE           server private key (PEM)\n"
         "  --ca FILE            CA certificates that client certificates must chain to (PEM)\n"
         "  --out DIR            directory that receives the reports\n"
         "  --max-frame BYTES    largest body accepted (default 67108864)\n"
         "  --timeout SECONDS    limit for the handshake and again for reading the frame (default 30)\n"
         "  --max-conns N        connections served at once (default 16)\n"
         "  --once               exit after the first stored report\n"
         "  --help               show this text\n";
}

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options opts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Splits at the first "=", so "--out=a=b" gives the value "a=b".
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "--help" || name == "-h") {
      // Parsing goes on after this, so a bad option later in the line is still an error.
      opts.help = true;
      continue;
    }
    if (name == "--once") {
      if (value) return Error("--once takes no value");
      opts.once = true;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Error("option " + name + " needs a value");
      // Takes the next argument whatever it looks like, and moves i so that the loop doesn't read
      // it as an option.
      value = args[++i];
    }
    if (name == "--listen") {
      if (auto st = SetListen(*value, opts); !st) return st.error();
    } else if (name == "--cert") {
      opts.certFile = *value;
    } else if (name == "--key") {
      opts.keyFile = *value;
    } else if (name == "--ca") {
      opts.caFile = *value;
    } else if (name == "--out") {
      opts.outDir = *value;
    } else if (name == "--max-frame") {
      const auto n = ParseNumber(*value);
      // The upper limit is the largest length the four-byte frame header can carry.
      if (!n || *n == 0 || *n > 0xFFFFFFFFULL) return Error("--max-frame wants a byte count from 1 to 4294967295");
      opts.maxFrame = *n;
    } else if (name == "--timeout") {
      const auto n = ParseNumber(*value);
      if (!n || *n == 0 || *n > 86400) return Error("--timeout wants seconds from 1 to 86400");
      opts.timeoutSeconds = static_cast<int>(*n);
    } else if (name == "--max-conns") {
      const auto n = ParseNumber(*value);
      // Server::Run starts one thread for each connection allowed here, so zero would serve
      // nobody.
      if (!n || *n == 0 || *n > 4096) return Error("--max-conns wants a number from 1 to 4096");
      opts.maxConnections = static_cast<int>(*n);
    } else {
      return Error("unknown option " + name);
    }
  }
  // Help must work on its own, without the required options.
  if (opts.help) return opts;
  for (const auto& [flag, field] : {std::pair{"--cert", &opts.certFile}, std::pair{"--key", &opts.keyFile},
                                    std::pair{"--ca", &opts.caFile}, std::pair{"--out", &opts.outDir}}) {
    // Catches an option that was left out and one given an empty value, as in "--cert=".
    if (field->empty()) return Error(std::string("option ") + flag + " is required");
  }
  return opts;
}

}  // namespace quorl::collector
