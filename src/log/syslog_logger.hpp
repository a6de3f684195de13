#pragma once

// The syslog back end: eight connections to the local syslog daemon, one per
// severity, all with facility user, each with its own lock. The prefix is the
// tag of every record.

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/backend.hpp"
#include "common/unique_fd.hpp"

namespace quorl::log {

// The local syslog sockets, tried in this order.
[[nodiscard]] std::vector<std::string> DefaultSyslogSockets();

// The facility user (1) times eight plus the severity.
inline constexpr int kSyslogFacilityUser = 1;

// One record in the traditional local form:
// "<PRI>Mmm dd hh:mm:ss TAG[PID]: MSG\n", in local time; the line feed is added
// only when the message lacks one.
[[nodiscard]] std::string FormatSyslogRecord(int priority, std::chrono::system_clock::time_point when,
                                             std::string_view tag, long pid, std::string_view message);

class SyslogLogger : public Backend {
 public:
  // Connects nothing until SetPrefix or Setup.
  explicit SyslogLogger(DebugSwitch debug, std::vector<std::string> sockets = DefaultSyslogSockets());
  ~SyslogLogger() override = default;

  // Takes the tag unchanged and reconnects all eight connections under it, as
  // Setup does.
  Status SetPrefix(std::string_view prefix) override;
  [[nodiscard]] std::string Prefix() const override { return tag_; }
  // (Re)opens the eight connections. Failures come back as one combined error,
  // in the order alert, crit, debug, emerg, err, info, notice, warning.
  Status Setup() override;
  // Closes every open connection; failures are combined as in Setup.
  Status Shutdown() override;
  [[nodiscard]] std::string TypeName() const override { return "syslog"; }

 protected:
  // Sends the record; after a failure it reconnects and sends once more, and a
  // second failure is the fatal stop.
  void Write(Level level, std::string_view message) override;

 private:
  struct Connection {
    int severity = 0;
    std::mutex mu;
    UniqueFd fd;
  };

  // Connects to the first socket that accepts, datagram before stream.
  [[nodiscard]] Result<UniqueFd> Dial() const;
  // Sends one record on `conn`, whose lock the caller holds.
  [[nodiscard]] Status SendLocked(Connection& conn, std::string_view record) const;
  Connection& ConnectionFor(Level level);

  std::vector<std::string> sockets_;
  std::string tag_;
  std::array<Connection, 8> conns_;
};

}  // namespace quorl::log
