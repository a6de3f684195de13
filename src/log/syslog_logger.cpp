#include "log/syslog_logger.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/fatal.hpp"
#include "common/format.hpp"
#include "log/unix_socket.hpp"

namespace quorl::log {
namespace {

constexpr int kEmerg = 0;
constexpr int kAlert = 1;
constexpr int kCrit = 2;
constexpr int kErr = 3;
constexpr int kWarning = 4;
constexpr int kNotice = 5;
constexpr int kInfo = 6;
constexpr int kDebug = 7;

// The connections in the order their failures are reported.
constexpr std::array<int, 8> kSeverityOrder = {kAlert, kCrit, kDebug, kEmerg, kErr, kInfo, kNotice, kWarning};

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const Error kDeliveryError("Unix syslog delivery error");

std::string_view FacilityLevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "USER:DEBUG";
    case Level::Error:
      return "USER:ERR";
    case Level::Warning:
      return "USER:WARNING";
  }
  return "USER:DEBUG";
}

}  // namespace

std::vector<std::string> DefaultSyslogSockets() { return {"/dev/log", "/var/run/syslog", "/var/run/log"}; }

std::string FormatSyslogRecord(int priority, std::chrono::system_clock::time_point when, std::string_view tag,
                               long pid, std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // The month is spelled from a table rather than strftime's %b, which would
  // follow the process locale.
  char stamp[32];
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
  if (message.empty() || message.back() != '\n') out.push_back('\n');
  return out;
}

SyslogLogger::SyslogLogger(DebugSwitch debug, std::vector<std::string> sockets)
    : Backend(debug), sockets_(std::move(sockets)) {
  for (std::size_t i = 0; i < conns_.size(); ++i) conns_[i].severity = kSeverityOrder[i];
}

Status SyslogLogger::SetPrefix(std::string_view prefix) {
  tag_ = std::string(prefix);
  return Setup();
}

Result<UniqueFd> SyslogLogger::Dial() const {
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const auto& path : sockets_) {
      UniqueFd fd = ConnectUnix(type, path);
      if (fd.Valid()) return fd;
    }
  }
  return kDeliveryError;
}

Status SyslogLogger::Setup() {
  CombinedError errors;
  for (auto& conn : conns_) {
    std::lock_guard lock(conn.mu);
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

Status SyslogLogger::Shutdown() {
  CombinedError errors;
  for (auto& conn : conns_) {
    std::lock_guard lock(conn.mu);
    if (conn.fd.Valid() && conn.fd.Close() != 0 && errno != EINTR) errors.Add(Error(ErrnoText(errno), errno));
  }
  if (!errors.Empty()) return errors.AsError();
  return OkStatus();
}

SyslogLogger::Connection& SyslogLogger::ConnectionFor(Level level) {
  const int severity = level == Level::Debug ? kDebug : level == Level::Error ? kErr : kWarning;
  for (auto& conn : conns_) {
    if (conn.severity == severity) return conn;
  }
  return conns_.front();
}

Status SyslogLogger::SendLocked(Connection& conn, std::string_view record) const {
  if (!conn.fd.Valid()) return kDeliveryError;
  // A datagram socket takes the whole record in one send; a stream socket may
  // take it in pieces.
  while (!record.empty()) {
    const ssize_t n = ::send(conn.fd.Get(), record.data(), record.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(ErrnoText(errno), errno);
    }
    record.remove_prefix(static_cast<std::size_t>(n));
  }
  return OkStatus();
}

void SyslogLogger::Write(Level level, std::string_view message) {
  Connection& conn = ConnectionFor(level);
  const std::string record = FormatSyslogRecord(kSyslogFacilityUser * 8 + conn.severity,
                                                std::chrono::system_clock::now(), tag_, ::getpid(), message);
  bool delivered = false;
  {
    std::lock_guard lock(conn.mu);
    delivered = SendLocked(conn, record).ok();
    if (!delivered) {
      conn.fd.Reset();
      auto dialed = Dial();
      if (dialed) {
        conn.fd = std::move(*dialed);
        delivered = SendLocked(conn, record).ok();
      }
    }
  }
  // The fatal stop runs the clean-up steps, which shut this logger down and take
  // the connection locks; the lock above must be released first.
  if (!delivered) FatalStop(Format("could not write %v to syslog %v facility/level", message, FacilityLevelName(level)));
}

}  // namespace quorl::log
