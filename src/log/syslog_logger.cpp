/*
 * Delivers records to a local syslog socket over connections kept open between writes. DoSetup,
 * which SetPrefix also runs, fills the connections through Dial; Write picks one by the level's
 * severity, formats the record with the stored tag and passes it to Send. A connection that fails
 * is replaced within that same Write, so a lost socket doesn't need a new setup.
 */
#include "log/syslog_logger.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/format.hpp"
#include "log/unix_socket.hpp"

namespace quorl::log {
namespace {

// The severities of the eight connections, in the order their failures are
// reported: alert, crit, debug, emerg, err, info, notice, warning.
constexpr std::array<int, 8> kSeverityOrder = {1, 2, 7, 0, 3, 6, 5, 4};

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const Error kDeliveryError("Unix syslog delivery error");

}  // namespace

std::string FormatSyslogRecord(int priority, std::chrono::system_clock::time_point when, std::string_view tag,
                               long pid, std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // The month is spelled from a table rather than strftime's %b, which would
  // follow the process locale.
  char stamp[32];
  // The day is padded with a blank, not a zero: 5 March, 09:07:03 gives "Mar  5 09:07:03".
  std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  std::string out;
  out.reserve(message.size() + tag.size() + 48);
  out.push_back('<');
  out.append(std::to_string(priority));
  out.push_back('>');
  out.append(stamp);
  out.push_back(' ');
  out.append(tag);
  out.push_back('[');
  out.append(std::to_string(pid));
  out.append("]: ");
  out.append(message);
  // The empty test must come first, as back() on an empty string is undefined.
  if (message.empty() || message.back() != '\n') out.push_back('\n');
  return out;
}

SyslogLogger::SyslogLogger(DebugSwitch debug, std::vector<std::string> sockets)
    : Backend(debug), sockets_(std::move(sockets)) {
  for (std::size_t i = 0; i < conns_.size(); ++i) conns_[i].severity = kSeverityOrder[i];
}

Status SyslogLogger::SetPrefix(std::string_view prefix) {
  // Stored before connecting, so the new tag stays in force even when DoSetup returns an error.
  tag_ = std::string(prefix);
  return DoSetup();
}

Result<UniqueFd> SyslogLogger::Dial() const {
  // Type is the outer loop: with sockets A and B the order is A datagram, B datagram, A stream, B
  // stream.
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const auto& path : sockets_) {
      UniqueFd fd = ConnectUnix(type, path);
      if (fd.Valid()) return fd;
    }
  }
  return kDeliveryError;
}

Status SyslogLogger::DoSetup() {
  CombinedError errors;
  for (auto& conn : conns_) {
    // Closed before dialing, so a failed dial leaves the connection invalid instead of on its old
    // socket. The loop goes on after a failure, so an error can come back with some connections
    // open.
    conn.fd.Reset();
    auto dialed = Dial();
    if (dialed) {
      conn.fd = std::move(*dialed);
    } else {
      errors.Add(dialed.error());
    }
  }
  if (!errors.Empty()) return errors.AsError();
  return OkStatus();
}

Status SyslogLogger::DoShutdown() {
  CombinedError errors;
  for (auto& conn : conns_) {
    if (conn.fd.Valid() && conn.fd.Close() != 0 && errno != EINTR) errors.Add(Error(ErrnoText(errno), errno));
  }
  if (!errors.Empty()) return errors.AsError();
  return OkStatus();
}

SyslogConnection& SyslogLogger::ConnectionFor(Level level) {
  const int severity = FormsOf(level).severity;
  for (auto& conn : conns_) {
    if (conn.severity == severity) return conn;
  }
  // Reached only for a severity outside 0 to 7, as kSeverityOrder holds each of those once; the
  // record then goes out as alert.
  return conns_.front();
}

Status SyslogLogger::Send(const SyslogConnection& conn, std::string_view record) {
  if (!conn.fd.Valid()) return kDeliveryError;
  // A datagram socket takes the whole record in one send; a stream socket may
  // take it in pieces.
  while (!record.empty()) {
    // Without MSG_NOSIGNAL, a stream whose peer has closed would raise SIGPIPE, which by default
    // ends the process; this way the error reaches Write, which reconnects.
    const ssize_t n = ::send(conn.fd.get(), record.data(), record.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(ErrnoText(errno), errno);
    }
    record.remove_prefix(static_cast<std::size_t>(n));
  }
  return OkStatus();
}

Status SyslogLogger::Write(Level level, std::string_view message) {
  SyslogConnection& conn = ConnectionFor(level);
  // Facility 1 and severity 3 (err) give 1 * 8 + 3 = 11, sent as "<11>".
  const std::string record = FormatSyslogRecord(kSyslogFacilityUser * 8 + conn.severity,
                                                std::chrono::system_clock::now(), tag_, ::getpid(), message);
  if (Send(conn, record).ok()) return OkStatus();
  // If the dial below fails, the connection stays invalid and the next Write goes straight to
  // dialing. The resend starts from the record's first byte, with its original time.
  conn.fd.Reset();
  if (auto dialed = Dial(); dialed) {
    conn.fd = std::move(*dialed);
    if (Send(conn, record).ok()) return OkStatus();
  }
  return Error(Format("could not write %v to syslog USER:%v facility/level", message, FormsOf(level).severityName));
}

}  // namespace quorl::log
