#include "log/journal_logger.hpp"

#include <array>

#include "common/fatal.hpp"

namespace quorl::log {

int JournalPriority(Level level) {
  switch (level) {
    case Level::Debug:
      return 7;
    case Level::Error:
      return 3;
    case Level::Warning:
      return 4;
  }
  return 7;
}

void JournalLogger::Write(Level level, std::string_view message) {
  const std::string priority = std::to_string(JournalPriority(level));
  // The priority leads and the message follows it, so that a reader of the raw
  // entry sees both first.
  const std::array<JournalField, 5> fields = {{
      {"PRIORITY", priority},
      {"MESSAGE", message},
      {"SYSLOG_FACILITY", "1"},
      {"SYSLOG_IDENTIFIER", identifier_},
      {"DOCUMENTATION", kJournalDocumentation},
  }};
  if (!socket_.Send(EncodeJournalEntry(fields)).ok()) FatalStop("could not send to Journald");
}

}  // namespace quorl::log
