/*
 * Turns a message into one line of text and writes it to a descriptor. Write joins the steps: it
 * takes the prefix that SetPrefix stored, the current time and, with debug on, a fixed location,
 * has FormatRecord assemble them and hands the result to WriteStep. Its status is success even for
 * a dropped or failed record.
 */
#include "log/record_writer.hpp"

#include <ctime>

#include "common/io.hpp"

namespace quorl::log {
namespace {

// Pads with zeros on the left, so 7 at width 2 gives "07". A value wider than the width is written
// whole, not cut.
void AppendPadded(std::string& out, long value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out.append(digits);
}

}  // namespace

std::string NormalizeRecordPrefix(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == ' ') prefix.remove_suffix(1);
  // An empty or all-blank prefix comes out as a single blank.
  std::string out(prefix);
  out.push_back(' ');
  return out;
}

std::string FormatRecord(std::string_view prefix, std::chrono::system_clock::time_point when, std::string_view location,
                         Level level, std::string_view message) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch());
  // Rounds down, not toward zero, so that the remainder stays within 0 to 999999 before 1970 too:
  // one microsecond before the epoch gives second -1 and micros 999999, where truncation would
  // leave -1 and print "0000-1".
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const long micros = static_cast<long>((since_epoch - seconds).count());
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);

  std::string out;
  // Apart from the three sized parts, a record with a location and a four-digit year needs 33
  // bytes plus the level name, which leaves 15 of the 48 for that name.
  out.reserve(prefix.size() + location.size() + message.size() + 48);
  out.append(prefix);
  AppendPadded(out, tm.tm_year + 1900L, 4);
  out.push_back('/');
  AppendPadded(out, tm.tm_mon + 1L, 2);
  out.push_back('/');
  AppendPadded(out, tm.tm_mday, 2);
  out.push_back(' ');
  AppendPadded(out, tm.tm_hour, 2);
  out.push_back(':');
  AppendPadded(out, tm.tm_min, 2);
  out.push_back(':');
  AppendPadded(out, tm.tm_sec, 2);
  out.push_back('.');
  AppendPadded(out, micros, 6);
  out.push_back(' ');
  if (!location.empty()) {
    out.append(location);
    out.append(": ");
  }
  out.push_back('[');
  out.append(FormsOf(level).name);
  out.append("] ");
  out.append(message);
  // The record always ends with its own line feed, so a message that already
  // ends with one is followed by an empty line.
  out.push_back('\n');
  return out;
}

Status RecordBackend::SetPrefix(std::string_view prefix) {
  prefix_ = NormalizeRecordPrefix(prefix);
  return OkStatus();
}

namespace {
// The write step that every record passes through; its line is the location
// that records show.
constexpr int kWriteStepLine = __LINE__ + 1;
Status WriteStep(int fd, std::string_view record) {
  return WriteAll(fd, record);
}
}  // namespace

std::string_view RecordSourceLocation() {
  // Static, so that the returned view stays valid after the call.
  static const std::string location = std::string(__FILE__) + ":" + std::to_string(kWriteStepLine);
  return location;
}

Status RecordBackend::Write(Level level, std::string_view message) {
  if (fd_ < 0) return OkStatus();
  const std::string_view location = DebugEnabled() ? RecordSourceLocation() : std::string_view();
  const std::string record = FormatRecord(prefix_, std::chrono::system_clock::now(), location, level, message);
  static_cast<void>(WriteStep(fd_, record));
  return OkStatus();
}

}  // namespace quorl::log
