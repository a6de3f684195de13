#pragma once

// The journal back end: one entry per message through the journal's native
// protocol. The prefix is the identifier of every entry.

#include <string>
#include <string_view>

#include "log/backend.hpp"
#include "log/journal_socket.hpp"

namespace quorl::log {

// The documentation address attached to every entry.
inline constexpr std::string_view kJournalDocumentation = "man:quorl_agent(8)";

class JournalLogger : public Backend {
 public:
  // Sends every entry to the journal socket at `socket_path`.
  JournalLogger(DebugSwitch debug, std::string socket_path) : Backend(debug), socket_(std::move(socket_path)) {}

  Status SetPrefix(std::string_view prefix) override {
    identifier_ = std::string(prefix);
    return OkStatus();
  }
  [[nodiscard]] std::string Prefix() const override { return identifier_; }
  // Entries go to the journal socket on each write; there is nothing to open
  // or close.
  [[nodiscard]] std::string TypeName() const override { return "journald"; }

 protected:
  Status DoSetup() override { return OkStatus(); }
  Status DoShutdown() override { return OkStatus(); }
  // An entry that cannot be sent is the fatal stop.
  Status Write(Level level, std::string_view message) override;

 private:
  std::string identifier_;
  JournalSocket socket_;
};

}  // namespace quorl::log
