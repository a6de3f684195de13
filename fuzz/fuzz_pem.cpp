// The PEM decoder on large, arbitrary text. It never reports a block that is not
// in the input: each block's BEGIN line and, after it, its END line with the
// same type are found in order, each at the start of a line; blocks do not
// overlap; the decoded bytes are no more than the Base64 between those lines
// can hold; and the block's header names and values are written between them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "tls/pem.hpp"

using quorl::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t from = 0;
  for (const auto& block : quorl::tls::DecodePem(text)) {
    const std::string begin = "-----BEGIN " + block.type + "-----";
    // The END line is a line of its own; the same text inside a header line
    // does not end the block.
    const std::string end = "\n-----END " + block.type + "-----";
    // Text that looks like a block but is not one is skipped, so the block may
    // start at any later BEGIN line of its type.
    bool found = false;
    for (std::size_t at = text.find(begin, from); at != std::string_view::npos && !found;
         at = text.find(begin, at + 1)) {
      if (at != 0 && text[at - 1] != '\n') continue;
      const std::size_t close = text.find(end, at + begin.size());
      if (close == std::string_view::npos) break;
      const std::string_view inside = text.substr(at + begin.size(), close - at - begin.size());
      bool holds = block.bytes.size() <= inside.size() / 4 * 3;
      for (const auto& [name, value] : block.headers) {
        holds = holds && inside.find(name) != std::string_view::npos && inside.find(value) != std::string_view::npos;
      }
      if (!holds) continue;
      found = true;
      from = close + end.size();
    }
    check(found, "a block's BEGIN and END lines, around its headers and with room for its bytes, follow the block before");
  }
  return 0;
}
