// The three record encoders of the log back ends, on arbitrary fields.
// - Journal: the encoded entry parses back, by the native protocol's rules, to
//   the same fields in the same order.
// - Syslog: the record is "<PRI>Mmm dd hh:mm:ss TAG[PID]: " and the message, and
//   ends with exactly the one line feed the message has or was given.
// - File and standard output: prefix, date and time, the source location when
//   there is one, the level and the message, then one line feed.
//
// Input: a byte of options, then texts separated by NUL bytes (a journal field
// name must not hold "=" or a line feed, so names come from the option bits).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "log/journal_socket.hpp"
#include "log/record_writer.hpp"
#include "log/syslog_logger.hpp"

using quorl::fuzz::check;

namespace {

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t nul = s.find('\0');
    out.push_back(s.substr(0, nul));
    if (nul == std::string_view::npos) return out;
    s.remove_prefix(nul + 1);
  }
}

// Parses a native-protocol entry into its fields, or fails the property.
std::vector<std::pair<std::string, std::string>> ParseJournal(std::string_view e) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!e.empty()) {
    const std::size_t stop = e.find_first_of("=\n");
    check(stop != std::string_view::npos, "a journal field name ends with '=' or a line feed");
    std::string name(e.substr(0, stop));
    const bool binary = e[stop] == '\n';
    e.remove_prefix(stop + 1);
    std::string value;
    if (binary) {
      check(e.size() >= 8, "a binary journal field has its length");
      std::uint64_t len = 0;
      for (int i = 7; i >= 0; --i) len = len << 8 | static_cast<unsigned char>(e[static_cast<std::size_t>(i)]);
      e.remove_prefix(8);
      check(len < e.size() && e[len] == '\n', "a binary journal field is its length long, then a line feed");
      value = std::string(e.substr(0, len));
      e.remove_prefix(len + 1);
    } else {
      const std::size_t lf = e.find('\n');
      check(lf != std::string_view::npos, "a journal field ends with a line feed");
      value = std::string(e.substr(0, lf));
      e.remove_prefix(lf + 1);
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;
  const unsigned options = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string_view> texts = Split(rest);
  const auto when = std::chrono::system_clock::time_point(
      std::chrono::microseconds(static_cast<std::int64_t>(size) * 7919 * 1000003 % 4102444800000000));

  // Journal.
  static constexpr std::string_view kNames[] = {"PRIORITY", "MESSAGE", "SYSLOG_FACILITY", "SYSLOG_IDENTIFIER",
                                                "DOCUMENTATION", "CODE_LINE", "X", "MESSAGE_ID"};
  std::vector<quorl::log::JournalField> fields;
  for (std::size_t i = 0; i < texts.size(); ++i) fields.push_back({kNames[(options + i) % 8], texts[i]});
  const auto parsed = ParseJournal(quorl::log::EncodeJournalEntry(fields));
  check(parsed.size() == fields.size(), "the journal entry has every field");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    check(parsed[i].first == fields[i].name && parsed[i].second == fields[i].value, "journal fields read back");
  }

  // Syslog.
  const std::string_view tag = texts[0];
  const std::string_view message = texts.back();
  const int priority = static_cast<int>(options % 192);
  const long pid = static_cast<long>(size) * 31;
  const std::string record = quorl::log::FormatSyslogRecord(priority, when, tag, pid, message);
  const std::string head = "<" + std::to_string(priority) + ">";
  check(record.starts_with(head), "a syslog record starts with its priority");
  const std::string_view stamp = std::string_view(record).substr(head.size(), 16);
  check(stamp.size() == 16 && stamp[3] == ' ' && stamp[6] == ' ' && stamp[9] == ':' && stamp[12] == ':' &&
            stamp[15] == ' ',
        "a syslog time stamp is \"Mmm dd hh:mm:ss \"");
  const std::string middle = std::string(tag) + "[" + std::to_string(pid) + "]: ";
  check(std::string_view(record).substr(head.size() + 16, middle.size()) == middle, "tag and process id follow");
  std::string_view body = std::string_view(record).substr(head.size() + 16 + middle.size());
  check(!body.empty() && body.back() == '\n', "a syslog record ends with a line feed");
  if (!message.ends_with('\n') || message.empty()) body.remove_suffix(1);
  check(body == message, "the syslog message is carried unchanged");

  // File and standard output.
  using namespace quorl::log;
  const Level level = static_cast<Level>(options % 3);
  const std::string prefix = NormalizeRecordPrefix(tag);
  // An empty location leaves it out of the record.
  const std::string_view location = (options & 8) == 0 ? "" : texts.size() > 2 ? texts[1] : "x.cpp:1";
  const std::string line = FormatRecord(prefix, when, location, level, message);
  check(line.starts_with(prefix) && prefix.ends_with(' '), "a record starts with its prefix and one blank");
  std::string_view r = std::string_view(line).substr(prefix.size());
  check(r.size() >= 27 && AllDigits(r.substr(0, 4)) && r[4] == '/' && r[7] == '/' && r[10] == ' ', "date");
  r.remove_prefix(11);
  check(r[2] == ':' && r[5] == ':' && AllDigits(r.substr(6, 2)), "time");
  r.remove_prefix(8);
  check(r[0] == '.' && AllDigits(r.substr(1, 6)) && r[7] == ' ', "microseconds and a blank");
  r.remove_prefix(8);
  if (!location.empty()) {
    check(r.starts_with(location) && r.substr(location.size()).starts_with(": "), "the source location");
    r.remove_prefix(location.size() + 2);
  }
  const std::string levelText = "[" + std::string(FormsOf(level).name) + "] ";
  check(r.starts_with(levelText), "the level");
  r.remove_prefix(levelText.size());
  check(r.size() == message.size() + 1 && r.starts_with(message) && r.back() == '\n', "the message and a line feed");
  return 0;
}
