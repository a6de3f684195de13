// The lexical path clean-up and ResolvePath. A cleaned path is clean already
// (cleaning twice changes nothing) and has no empty, "." or ".." element but
// leading ".." elements of a relative path; a resolved path is absolute and
// clean. Paths starting with "~" are left out: they would query the user
// database on every run.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/resolve_path.hpp"
#include "fuzz_check.hpp"

using quorl::fuzz::check;

namespace {

void CheckClean(const std::string& p) {
  check(!p.empty(), "a cleaned path is not empty");
  check(quorl::CleanPath(p) == p, "cleaning is idempotent");
  if (p == "/" || p == ".") return;
  check(p.back() != '/', "no trailing separator");
  const bool absolute = p.front() == '/';
  bool leading = !absolute;  // still in the leading ".." elements of a relative path
  std::size_t start = absolute ? 1 : 0;
  while (start <= p.size()) {
    const std::size_t end = std::min(p.find('/', start), p.size());
    const std::string_view element = std::string_view(p).substr(start, end - start);
    check(!element.empty(), "no empty element (\"//\")");
    check(element != ".", "no \".\" element");
    if (element == "..") {
      check(leading, "\"..\" only at the start of a relative path");
    } else {
      leading = false;
    }
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string cleaned = quorl::CleanPath(text);
  CheckClean(cleaned);
  if (!text.empty() && text.front() == '/') check(cleaned.front() == '/', "an absolute path stays absolute");

  if (!text.empty() && text.front() != '~') {
    std::string resolved = text;
    if (quorl::ResolvePath(resolved).ok()) {
      check(resolved.front() == '/', "a resolved path is absolute");
      CheckClean(resolved);
    } else {
      check(resolved == text, "a failed resolution leaves the path unchanged");
    }
  }
  return 0;
}
