#include "log/journal_logger.hpp"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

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
  // sd_journal_sendv keeps the fields in this order, writes values that hold a
  // line feed in the length-prefixed form, and passes an entry too large for
  // one datagram as a sealed memory file.
  const std::string priority = "PRIORITY=" + std::to_string(JournalPriority(level));
  std::string text = "MESSAGE=";
  text.append(message);
  static constexpr std::string_view kFacility = "SYSLOG_FACILITY=1";
  const std::string identifier = "SYSLOG_IDENTIFIER=" + identifier_;
  const std::string documentation = "DOCUMENTATION=" + std::string(kJournalDocumentation);
  const auto field = [](std::string_view s) { return iovec{const_cast<char*>(s.data()), s.size()}; };
  std::array<iovec, 5> fields = {field(priority), field(text), field(kFacility), field(identifier),
                                 field(documentation)};
  if (sd_journal_sendv(fields.data(), static_cast<int>(fields.size())) < 0) FatalStop("could not send to Journald");
}

}  // namespace quorl::log
