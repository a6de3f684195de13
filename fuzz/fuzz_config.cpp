// The TLS configuration readers on arbitrary text, one executable per syntax
// (chosen at build time), followed by the record's validation as the loader
// runs it. Paths in the record are only looked up, never opened.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tls/config.hpp"
#include "tls/config_readers.hpp"

namespace {

#if defined(QUORL_FUZZ_SYNTAX_JSON)
constexpr quorl::tls::ConfSyntax kSyntax = quorl::tls::ConfSyntax::Json;
#elif defined(QUORL_FUZZ_SYNTAX_YAML)
constexpr quorl::tls::ConfSyntax kSyntax = quorl::tls::ConfSyntax::Yaml;
#elif defined(QUORL_FUZZ_SYNTAX_TOML)
constexpr quorl::tls::ConfSyntax kSyntax = quorl::tls::ConfSyntax::Toml;
#elif defined(QUORL_FUZZ_SYNTAX_XML)
constexpr quorl::tls::ConfSyntax kSyntax = quorl::tls::ConfSyntax::Xml;
#else
#error "define one of QUORL_FUZZ_SYNTAX_JSON, _YAML, _TOML or _XML"
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The loader refuses larger files before any reader sees them.
  if (size > quorl::tls::kMaxConfigBytes) return -1;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto client = quorl::tls::DecodeConfig(kSyntax, text);
  if (!client.ok()) {
    if (client.error().Text().empty()) std::abort();
    return 0;
  }
  (void)quorl::tls::ValidateTlsClient(*client);
  return 0;
}
