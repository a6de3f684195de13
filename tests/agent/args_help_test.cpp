/*
 * Pins down the help text that HelpListing lays out for a given terminal width, and the width that
 * TerminalWidthOfStdin reports for standard input. Two full listings are compared byte for byte.
 * The tests after them check layout rules from the text alone, so they also hold for widths and
 * default addresses that have no stored listing. The last test puts a pseudo-terminal or a plain
 * device in place of standard input and restores the original after each check.
 */
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/args.hpp"

namespace quorl::agent {
namespace {

// The wrapping below depends on the length of the default server URI, which is
// a build setting; the listings are written for the stock one.
constexpr const char* kStockDefault = "tcp://quorl-collector:44333";

// Each listing, whole, as the terminal of that width shows it.
struct HelpCase {
  int width;
  // Compared whole, so blanks, blank lines and the newline after the last row all count.
  const char* want;
};

const HelpCase kHelpCases[] = {
    {80,
     "Usage:\n"
     "  quorl_agent [OPTIONS]\n"
     "\n"
     "Application Options:\n"
     "  -v, --version      Print the version and exit.\n"
     "  -V, --detail       Print detailed version info and exit.\n"
     "  -d, --debug        If specified, enable debug output. This will probably not\n"
     "                     be useful to you. [$QUORL_DEBUG]\n"
     "  -c, --tlscfg=      TLS configuration. See the _ref subdirectory in source for\n"
     "                     examples. May be one of JSON (.json), YAML (.yaml, .yml),\n"
     "                     TOML (.toml, .ini, .conf) or XML (.xml). [$QUORL_CFG]\n"
     "  -D, --dump         Only dump VM objects to STDOUT (as would be sent to the\n"
     "                     server) and exit, do not send to QUORL server. Only useful\n"
     "                     for debugging.\n"
     "  -u, --uri=         The QUORL server to send the VM list to. It is given as a\n"
     "                     URI whose scheme is the network type (such as tcp) and\n"
     "                     whose host part is the address to dial. The default port is\n"
     "                     44333. (default: tcp://quorl-collector:44333) [$QUORL_URI]\n"
     "  -n, --netbox-name= Specify the DCIM/NetBox object name for this hypervisor. If\n"
     "                     not specified or empty, the hostname FQDN will be used.\n"
     "                     [$QUORL_NAME]\n"
     "  -l, --libvirt-uri= The libvirt URI used to iterate the VMs. If given but\n"
     "                     empty, the URI in LIBVIRT_DEFAULT_URI is used, or the local\n"
     "                     \"qemu:///system\" when that is not set; any other value is\n"
     "                     used unchanged. See https://libvirt.org/uri.html for the\n"
     "                     forms of libvirt URIs. [$QUORL_LVURI]\n"
     "\n"
     "Help Options:\n"
     "  -h, --help         Show this help message\n"},
    {40,
     "Usage:\n"
     "  quorl_agent [OPTIONS]\n"
     "\n"
     "Application Options:\n"
     "  -v, --version      Print the version\n"
     "                     and exit.\n"
     "  -V, --detail       Print detailed\n"
     "                     version info and\n"
     "                     exit.\n"
     "  -d, --debug        If specified,\n"
     "                     enable debug\n"
     "                     output. This will\n"
     "                     probably not be\n"
     "                     useful to you.\n"
     "                     [$QUORL_DEBUG]\n"
     "  -c, --tlscfg=      TLS configuration.\n"
     "                     See the _ref\n"
     "                     subdirectory in\n"
     "                     source for\n"
     "                     examples. May be\n"
     "                     one of JSON\n"
     "                     (.json), YAML\n"
     "                     (.yaml, .yml), TOML\n"
     "                     (.toml, .ini,\n"
     "                     .conf) or XML\n"
     "                     (.xml).\n"
     "                     [$QUORL_CFG]\n"
     "  -D, --dump         Only dump VM\n"
     "                     objects to STDOUT\n"
     "                     (as would be sent\n"
     "                     to the server) and\n"
     "                     exit, do not send\n"
     "                     to QUORL server.\n"
     "                     Only useful for\n"
     "                     debugging.\n"
     "  -u, --uri=         The QUORL server to\n"
     "                     send the VM list\n"
     "                     to. It is given as\n"
     "                     a URI whose scheme\n"
     "                     is the network type\n"
     "                     (such as tcp) and\n"
     "                     whose host part is\n"
     "                     the address to\n"
     "                     dial. The default\n"
     "                     port is 44333.\n"
     "                     (default:\n"
     "                     tcp://quorl-collec-\n"
     "                     tor:44333)\n"
     "                     [$QUORL_URI]\n"
     "  -n, --netbox-name= Specify the\n"
     "                     DCIM/NetBox object\n"
     "                     name for this\n"
     "                     hypervisor. If not\n"
     "                     specified or empty,\n"
     "                     the hostname FQDN\n"
     "                     will be used.\n"
     "                     [$QUORL_NAME]\n"
     "  -l, --libvirt-uri= The libvirt URI\n"
     "                     used to iterate the\n"
     "                     VMs. If given but\n"
     "                     empty, the URI in\n"
     "                     LIBVIRT_DEFAULT_URI\n"
     "                     is used, or the\n"
     "                     local\n"
     "                     \"qemu:///system\"\n"
     "                     when that is not\n"
     "                     set; any other\n"
     "                     value is used\n"
     "                     unchanged. See\n"
     "                     https://libvirt.or-\n"
     "                     g/uri.html for the\n"
     "                     forms of libvirt\n"
     "                     URIs.\n"
     "                     [$QUORL_LVURI]\n"
     "\n"
     "Help Options:\n"
     "  -h, --help         Show this help\n"
     "                     message\n"},
};

TEST(HelpListing, WholeListingAtEachWidth) {
  // Another default URI would move the line breaks after it and fail both listings without a
  // layout fault, so the test is skipped rather than failed.
  if (DefaultServerUri() != kStockDefault) GTEST_SKIP() << "built with another default collector host";
  for (const HelpCase& c : kHelpCases) {
    EXPECT_EQ(HelpListing("quorl_agent", c.width), c.want) << "width " << c.width;
  }
}

// Below 31 columns the descriptions keep a width of 10 and overflow the terminal.
TEST(HelpListing, NarrowTerminalsKeepTenColumnsOfDescription) {
  // 31 is the 21 columns before the description plus the least description width of 10. The
  // smaller values, zero and negative ones included, have to give the same rows as 31.
  for (const int width : {31, 25, 0, -5}) {
    const std::string listing = HelpListing("agent", width);
    // With 10 columns "Show this" takes 9 and "help" no longer fits after it, and "help message"
    // would need 12, so the text takes three lines.
    const std::string helpRow =
        "  -h, --help         Show this\n"
        "                     help\n"
        "                     message\n";
    // Guards the subtraction below: for a listing shorter than the row the unsigned difference
    // would wrap and substr would throw.
    ASSERT_GE(listing.size(), helpRow.size());
    EXPECT_EQ(listing.substr(listing.size() - helpRow.size()), helpRow) << width;
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(listing.rfind("Usage:\n  agent [OPTIONS]\n\nApplication Options:\n", 0), 0U);
  }
}

// Every line of the listing fits the terminal it was made for (31 columns at
// the least), every description line starts in column 21, and a description
// breaks only where the next word would not fit on the line: a word that ends
// in the last column stays on its line, on every line, the last one included.
// A word split with "-" fills its line exactly.
TEST(HelpListing, LinesFitTheWidthAndBreakOnlyWhereTheNextWordDoesNot) {
  for (int width = -1; width <= 200; ++width) {
    // The maximum is taken while the width is still signed; casting -1 first would give a huge
    // limit that no line could exceed.
    const std::size_t fits = static_cast<std::size_t>(std::max(width, 31));
    const std::string listing = HelpListing("quorl_agent", width);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < listing.size();) {
      const std::size_t end = listing.find('\n', start);
      // Demands a newline after the last line too. It has to stop the test, because npos + 1 wraps
      // to 0 and the loop would start again from the beginning without end.
      ASSERT_NE(end, std::string::npos);
      lines.push_back(listing.substr(start, end - start));
      start = end + 1;
    }
    const std::string indent(21, ' ');
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      EXPECT_LE(line.size(), fits) << "width " << width << ": " << line;
      // An option row starts with two blanks and a dash. A continuation line has 21 blanks
      // instead, so the two cannot be confused.
      const bool row = line.rfind("  -", 0) == 0;
      // Headings, blank lines and the usage line carry no description and are held only to the
      // width limit above.
      if (!row && line.rfind(indent, 0) != 0) continue;
      // Has to come before the indexing below, which reads characters 20 and 21. It also rejects a
      // description line that holds nothing but its indent.
      ASSERT_GT(line.size(), 21u) << line;
      EXPECT_EQ(line[20], ' ') << line;
      EXPECT_NE(line[21], ' ') << line;
      // A final "-" is taken as the mark of a split word, so a description word that itself ended
      // in "-" would be held to the full width as well.
      if (line.back() == '-') {
        EXPECT_EQ(line.size(), fits) << "width " << width << ": " << line;
      }
      // Only a following line with the full indent continues the same description; the next option
      // row does not. After a split the next line starts with the rest of a word, which says
      // nothing about where a whole word would fit.
      if (i + 1 < lines.size() && lines[i + 1].rfind(indent, 0) == 0 && line.back() != '-') {
        const std::string next = lines[i + 1].substr(21);
        const std::size_t word = next.find(' ') == std::string::npos ? next.size() : next.find(' ');
        // The 1 is the blank between the words. At width 40 the row ending in "Print the version"
        // is 38 long, and "and" would bring it to 42, so the break is right.
        EXPECT_GT(line.size() + 1 + word, fits)
            << "width " << width << ": \"" << next.substr(0, word) << "\" fits after \"" << line << "\"";
      }
    }
  }
}

// Standard input is swapped for a pseudo-terminal of a chosen size, or for a
// file, for the length of one check.
class StdinSwap {
 public:
  // Takes `fd` over: it is closed once it stands in as standard input.
  explicit StdinSwap(int fd) : saved_(::dup(STDIN_FILENO)) {
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
  }
  // Runs at the end of the enclosing block, so standard input is back before the next check or
  // test uses it.
  ~StdinSwap() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  StdinSwap(const StdinSwap&) = delete;
  StdinSwap& operator=(const StdinSwap&) = delete;

 private:
  // Duplicate of the original standard input. It is made in the initializer list, before the
  // constructor body replaces descriptor 0.
  int saved_;
};

// Returns the master side of a new pseudo-terminal with 24 rows and the given columns, or -1 when
// a step fails. The caller opens the other side by its ptsname and closes the master.
int OpenTerminal(unsigned short columns) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  // The other side can be opened only after grantpt and unlockpt, in that order.
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = columns;
  // Both sides share one window size, so what is set on the master is what a query on standard
  // input reads later.
  if (::ioctl(master, TIOCSWINSZ, &size) != 0) return -1;
  return master;
}

TEST(TerminalWidthOfStdin, ReadsTheTerminalOrFallsBackTo80) {
  // Both masters stay open until the end of the test, since closing one hangs up the terminal that
  // stands in as standard input.
  const int wide = OpenTerminal(132);
  const int zero = OpenTerminal(0);
  ASSERT_GE(wide, 0);
  ASSERT_GE(zero, 0);
  const int devnull = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(devnull, 0);
  {
    // The path from ptsname is used at once because a later call may overwrite its buffer. The
    // block ends the swap before the next one saves standard input.
    StdinSwap swap(::open(::ptsname(wide), O_RDWR | O_NOCTTY));
    EXPECT_EQ(TerminalWidthOfStdin(), 132);
  }
  {
    StdinSwap swap(::open(::ptsname(zero), O_RDWR | O_NOCTTY));
    // A terminal that reports zero columns does not know its size, so the fallback applies
    // although the query itself succeeds.
    EXPECT_EQ(TerminalWidthOfStdin(), 80);
  }
  {
    // The null device is not a terminal and has no window size. The swap closes this descriptor,
    // which is why only the two masters are closed below.
    StdinSwap swap(devnull);
    EXPECT_EQ(TerminalWidthOfStdin(), 80);
  }
  ::close(wide);
  ::close(zero);
}

}  // namespace
}  // namespace quorl::agent
