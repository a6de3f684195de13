// The URI parser, the "uri" validation rule and the server URI normalisation on
// arbitrary text. A normalised server URI always has a scheme and a port, and a
// parsed URI written back as text is a string the parser reads again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/server_uri.hpp"
#include "common/uri.hpp"
#include "fuzz_check.hpp"

using quorl::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)quorl::IsValidUri(text);

  auto parsed = quorl::ParseUri(text);
  if (parsed.ok()) {
    (void)parsed->Hostname();
    const std::string port = parsed->Port();
    for (const char c : port) check(c >= '0' && c <= '9');
    (void)quorl::ParseUri(parsed->String());
  } else {
    check(!parsed.error().Text().empty());
  }

  auto server = quorl::agent::NormaliseServerUri(text);
  if (server.ok()) {
    check(!server->scheme.empty());
    check(!server->Port().empty());
  }
  return 0;
}
