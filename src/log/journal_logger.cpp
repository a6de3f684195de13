#include "log/journal_logger.hpp"

#include <array>

namespace quorl::log {

Status JournalLogger::Write(Level level, std::string_view message) {
  const std::string priority = std::to_string(FormsOf(level).severity);
  // The priority leads and the message follows it, so that a reader of the raw
  // entry sees both first.
  const std::array<JournalField, 5> fields = {{
      {"PRIORITY", priority},
      {"MESSAGE", message},
      {"SYSLOG_FACILITY", "1"},
      {"SYSLOG_IDENTIFIER", identifier_},
      {"DOCUMENTATION", kJournalDocumentation},
  }};
  if (!socket_.Send(EncodeJournalEntry(fields)).ok()) return Error("could not send to Journald");
  return OkStatus();
}

}  // namespace quorl::log
