#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "agent/args.hpp"
#include "agent/args_options.hpp"
#include "common/text.hpp"

namespace quorl::agent {
namespace {

// Descriptions start in this column; every option row fits before it.
constexpr std::size_t kDescriptionColumn = 21;
// Narrower descriptions would be unreadable, so the listing overflows instead.
constexpr std::size_t kMinDescriptionWidth = 10;

// Breaks `text` into lines of at most `width` characters at the last space that
// fits; a word longer than a line is split, its first part ending in "-".
// Continuation lines start with `indent`. Every line, the last one included, may
// use all `width` columns: a word that ends in the last column fits.
std::string Wrap(std::string_view text, std::size_t width, const std::string& indent) {
  std::string out;
  std::string_view rest = TrimSpaces(text);
  auto emit = [&](std::string_view piece, std::string_view suffix) {
    if (!out.empty()) out += "\n" + indent;
    out.append(piece);
    out.append(suffix);
  };
  while (rest.size() > width) {
    // A space right after the last column ends a word that fits.
    const std::size_t space = rest.substr(0, width + 1).rfind(' ');
    if (space == std::string_view::npos) {
      emit(rest.substr(0, width - 1), "-");
      rest = TrimSpaces(rest.substr(width - 1));
    } else {
      emit(TrimSpaces(rest.substr(0, space)), "");
      rest = TrimSpaces(rest.substr(space));
    }
  }
  if (!rest.empty()) emit(rest, "");
  return out;
}

void AppendRow(std::string& out, const options::Option& option, std::size_t descriptionWidth) {
  std::string row = "  -";
  row += option.shortName;
  row += ", --";
  row += option.longName;
  if (!option.IsSwitch()) row += '=';
  row.append(row.size() < kDescriptionColumn ? kDescriptionColumn - row.size() : 1, ' ');

  std::string description(option.description);
  if (option.declaredDefault != nullptr) description += " (default: " + option.declaredDefault() + ")";
  if (!option.envName.empty()) description += " [$" + std::string(option.envName) + "]";

  out += row;
  out += Wrap(description, descriptionWidth, std::string(kDescriptionColumn, ' '));
  out += '\n';
}

}  // namespace

std::string HelpListing(const std::string& programName, int width) {
  const std::size_t columns = width > 0 ? static_cast<std::size_t>(width) : 0;
  const std::size_t descriptionWidth =
      std::max(columns > kDescriptionColumn ? columns - kDescriptionColumn : 0, kMinDescriptionWidth);

  std::string out = "Usage:\n  " + programName + " [OPTIONS]\n";
  out += "\nApplication Options:\n";
  for (const auto& option : options::ApplicationOptions()) AppendRow(out, option, descriptionWidth);
  out += "\nHelp Options:\n";
  AppendRow(out, options::HelpOption(), descriptionWidth);
  return out;
}

int TerminalWidthOfStdin() {
  struct winsize size {};
  if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

}  // namespace quorl::agent
