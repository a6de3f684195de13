#pragma once

// The syslog back end: eight connections to the local syslog daemon, one per
// severity, all with facility user. The prefix is the tag of every record.

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "log/backend.hpp"
#include "common/unique_fd.hpp"

namespace quorl::log {

// The facility user (1) times eight plus the severity.
inline constexpr int kSyslogFacilityUser = 1;

// One record in the traditional local form:
// "<PRI>Mmm dd hh:mm:ss TAG[PID]: MSG\n", in local time; the line feed is added
// only when the message lacks one.
[[nodiscard]] std::string FormatSyslogRecord(int priority, std::chrono::system_clock::time_point when,
                                             std::string_view tag, long pid, std::string_view message);

// One of the eight connections: the severity of its records, and its socket
// while connected.
struct SyslogConnection {
  int severity = 0;
  UniqueFd fd;
};

class SyslogLogger : public Backend {
 public:
  // Each connection goes to the first of `sockets` that accepts it. Connects
  // nothing until SetPrefix or Setup.
  SyslogLogger(DebugSwitch debug, std::vector<std::string> sockets);

  // Takes the tag unchanged and reconnects all eight connections under it, as
  // Setup does.
  Status SetPrefix(std::string_view prefix) override;
  [[nodiscard]] std::string Prefix() const override { return tag_; }
  [[nodiscard]] std::string TypeName() const override { return "syslog"; }

 protected:
  // (Re)opens the eight connections. Failures come back as one combined error,
  // in the order alert, crit, debug, emerg, err, info, notice, warning.
  Status DoSetup() override;
  // Closes every open connection; failures are combined as in DoSetup.
  Status DoShutdown() override;
  // Sends the record; after a failure it reconnects and sends once more, and a
  // second failure is the fatal stop.
  Status Write(Level level, std::string_view message) override;

 private:
  // Connects to the first socket that accepts, datagram before stream.
  [[nodiscard]] Result<UniqueFd> Dial() const;
  // Sends one whole record on `conn`.
  [[nodiscard]] static Status Send(const SyslogConnection& conn, std::string_view record);
  SyslogConnection& ConnectionFor(Level level);

  std::vector<std::string> sockets_;
  std::string tag_;
  std::array<SyslogConnection, 8> conns_;
};

}  // namespace quorl::log
