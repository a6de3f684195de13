// Records from eight threads at once, on every back end and its real
// destination: a pipe read as standard output would be, the log file, a stream
// socket of the test's own (the syslog back end's fallback, where two records
// sent at once could mix byte by byte), the real rsyslogd and the real
// systemd-journald in private mount namespaces. Every record must arrive
// exactly once and whole, each thread's records in the order it wrote them.
// Some bodies are larger than a pipe writes at once, and for the journal
// larger than a datagram.

#include <charconv>
#include <fstream>
#include <latch>
#include <map>
#include <optional>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/unique_fd.hpp"
#include "log/child_process.hpp"
#include "log/file_logger.hpp"
#include "log/logger.hpp"
#include "log/stream_logger.hpp"
#include "log/syslog_logger.hpp"
#include "support/test_support.hpp"

namespace quorl::log {
namespace {

using test::ReadFile;
using test::ScopedTempDir;

constexpr int kThreads = 8;
constexpr std::size_t kPipeBuf = 4096;

// What the writers send: `perThread` records from each of the threads, their
// body lengths taken in turn from `lengths`.
struct Plan {
  int perThread;
  std::vector<std::size_t> lengths;
};

// Lengths around a pipe's atomic write, and bodies larger than a whole pipe.
const Plan kStreamPlan = {42, {0, 1, 100, kPipeBuf - 1, kPipeBuf + 1, 20000, 64 * 1024}};
// The journal takes entries larger than a datagram in a memory file.
const Plan kJournalPlan = {12, {0, 100, 5000, 64 * 1024, 300 * 1024, 1}};

std::size_t LengthOf(const Plan& plan, int thread, int seq) {
  return plan.lengths[static_cast<std::size_t>(thread + seq) % plan.lengths.size()];
}

// The levels take turns, so that the syslog back end spreads the records over
// three of its connections.
Level LevelOf(int thread, int seq) {
  constexpr Level kTurns[] = {Level::Error, Level::Warning, Level::Debug};
  return kTurns[(thread + seq) % 3];
}

// Letters and digits in a run that starts at a place of its own for each
// record, so that a piece of one record inside another shows.
char BodyChar(int thread, int seq, std::size_t k) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return kAlphabet[(static_cast<std::size_t>(thread) * 7 + static_cast<std::size_t>(seq) * 13 + k) % kAlphabet.size()];
}

// "t=THREAD s=SEQ n=LENGTH BODY".
std::string MessageOf(const Plan& plan, int thread, int seq) {
  const std::size_t n = LengthOf(plan, thread, seq);
  std::string out = "t=" + std::to_string(thread) + " s=" + std::to_string(seq) + " n=" + std::to_string(n) + " ";
  for (std::size_t k = 0; k < n; ++k) out.push_back(BodyChar(thread, seq, k));
  return out;
}

// Sends the plan's records from threads that start together, each message
// made beforehand so that the threads contend for the logger and little else;
// returns when all have finished.
void WriteConcurrently(Logger& logger, const Plan& plan) {
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::string> messages;
      for (int s = 0; s < plan.perThread; ++s) messages.push_back(MessageOf(plan, t, s));
      start.arrive_and_wait();
      for (int s = 0; s < plan.perThread; ++s) {
        switch (LevelOf(t, s)) {
          case Level::Error:
            logger.Err("%v", messages[static_cast<std::size_t>(s)]);
            break;
          case Level::Warning:
            logger.Warning("%v", messages[static_cast<std::size_t>(s)]);
            break;
          case Level::Debug:
            logger.Debug("%v", messages[static_cast<std::size_t>(s)]);
            break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

std::string Excerpt(std::string_view text) {
  if (text.size() <= 100) return std::string(text);
  return std::string(text.substr(0, 100)) + "... (" + std::to_string(text.size()) + " bytes)";
}

// Takes "KEY" and a number followed by a blank from the front of `text`.
std::optional<int> TakeField(std::string_view& text, std::string_view key) {
  if (!text.starts_with(key)) return std::nullopt;
  text.remove_prefix(key.size());
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data() + text.size() || *end != ' ') return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
  return value;
}

// What arrived, record by record, checked against the plan. A channel is one
// ordered path from the logger to the reader: a pipe, a file, one connection.
class Tally {
 public:
  explicit Tally(const Plan& plan)
      : plan_(plan), seen_(kThreads, std::vector<int>(static_cast<std::size_t>(plan.perThread), 0)) {}

  void Add(int channel, Level level, std::string_view message) {
    std::string_view body = message;
    const auto thread = TakeField(body, "t=");
    const auto seq = TakeField(body, "s=");
    const auto length = TakeField(body, "n=");
    if (!thread || !seq || !length || *thread < 0 || *thread >= kThreads || *seq < 0 || *seq >= plan_.perThread) {
      Problem("not a record that was sent: " + Excerpt(message));
      return;
    }
    const std::string which = "record " + std::to_string(*thread) + "/" + std::to_string(*seq);
    const std::size_t want = LengthOf(plan_, *thread, *seq);
    if (static_cast<std::size_t>(*length) != want || body.size() != want) {
      Problem(which + " has a body of " + std::to_string(body.size()) + " bytes, not " + std::to_string(want) + ": " +
              Excerpt(message));
      return;
    }
    for (std::size_t k = 0; k < want; ++k) {
      if (body[k] != BodyChar(*thread, *seq, k)) {
        Problem(which + " is damaged at byte " + std::to_string(k) + ": " + Excerpt(body.substr(k)));
        return;
      }
    }
    if (level != LevelOf(*thread, *seq)) Problem(which + " arrived at another level");
    if (++seen_[static_cast<std::size_t>(*thread)][static_cast<std::size_t>(*seq)] == 2) {
      Problem(which + " arrived more than once");
    }
    const auto [last, fresh] = last_.try_emplace({channel, *thread}, -1);
    if (*seq <= last->second) Problem(which + " arrived after record " + std::to_string(last->second));
    last->second = *seq;
  }

  // Something that is not a record of the destination's form.
  void AddMalformed(std::string_view text) { Problem("not a record: " + Excerpt(text)); }

  // Every record exactly once, whole, at its level, and each thread's records
  // in the order it wrote them.
  [[nodiscard]] ::testing::AssertionResult Complete() const {
    std::size_t missing = 0;
    std::string first_missing;
    for (std::size_t t = 0; t < seen_.size(); ++t) {
      for (std::size_t s = 0; s < seen_[t].size(); ++s) {
        if (seen_[t][s] != 0) continue;
        if (missing++ == 0) first_missing = std::to_string(t) + "/" + std::to_string(s);
      }
    }
    if (problems_.empty() && missing == 0) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << count_ << " problems, " << missing << " records missing";
    if (missing != 0) failure << " (first " << first_missing << ")";
    for (const auto& p : problems_) failure << "\n  " << p;
    return failure;
  }

 private:
  // Keeps the first few problems for the report, and counts them all.
  void Problem(std::string text) {
    if (count_++ < 10) problems_.push_back(std::move(text));
  }

  const Plan& plan_;
  std::vector<std::vector<int>> seen_;
  // The last sequence number from each thread on each channel.
  std::map<std::pair<int, int>, int> last_;
  std::size_t count_ = 0;
  std::vector<std::string> problems_;
};

struct Parsed {
  Level level;
  std::string_view message;
};

constexpr Level kLevels[] = {Level::Error, Level::Warning, Level::Debug};

std::optional<Level> LevelNamed(std::string_view name) {
  for (const Level level : kLevels) {
    if (FormsOf(level).name == name) return level;
  }
  return std::nullopt;
}

std::optional<Level> LevelOfSeverity(int severity) {
  for (const Level level : kLevels) {
    if (FormsOf(level).severity == severity) return level;
  }
  return std::nullopt;
}

// A log-file or standard-output record without its line feed: the prefix, the
// time, with debug on the source location, then "[LEVEL] message". The head is
// matched on the start of the line alone, as a body may be large.
std::optional<Parsed> ParseFileRecord(std::string_view line) {
  static const std::regex head(R"(^QUORL Agent \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} (?:\S+: )?\[([A-Z]+)\] )");
  const std::string start(line.substr(0, 512));
  std::smatch m;
  if (!std::regex_search(start, m, head)) return std::nullopt;
  const auto level = LevelNamed(m.str(1));
  if (!level) return std::nullopt;
  return Parsed{*level, line.substr(static_cast<std::size_t>(m.length(0)))};
}

// A syslog record from process `pid` without its line feed:
// "<PRI>Mmm dd hh:mm:ss QUORL Agent[PID]: message", facility user.
std::optional<Parsed> ParseSyslogRecord(std::string_view line, pid_t pid) {
  static const std::regex head(R"(^<(\d+)>[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d QUORL Agent\[(\d+)\]: )");
  const std::string start(line.substr(0, 512));
  std::smatch m;
  if (!std::regex_search(start, m, head) || m.str(2) != std::to_string(pid)) return std::nullopt;
  const int priority = std::stoi(m.str(1));
  const auto level = LevelOfSeverity(priority - kSyslogFacilityUser * 8);
  if (priority / 8 != kSyslogFacilityUser || !level) return std::nullopt;
  return Parsed{*level, line.substr(static_cast<std::size_t>(m.length(0)))};
}

// The lines of a stream of records; the text after the last line feed, which
// a whole stream does not have, comes last.
std::vector<std::string_view> SplitLines(std::string_view stream) {
  std::vector<std::string_view> lines;
  while (!stream.empty()) {
    const auto end = stream.find('\n');
    lines.push_back(stream.substr(0, end));
    if (end == std::string_view::npos) break;
    stream.remove_prefix(end + 1);
  }
  return lines;
}

template <class Parse>
void TallyLines(Tally& tally, int channel, const std::vector<std::string_view>& lines, Parse parse) {
  for (const auto line : lines) {
    if (const auto record = parse(line)) {
      tally.Add(channel, record->level, record->message);
    } else {
      tally.AddMalformed(line);
    }
  }
}

// Reads every descriptor until its writer closes it, as a reader that keeps
// up with the writers does.
std::vector<std::string> ReadUntilClosed(const std::vector<int>& fds) {
  std::vector<std::string> got(fds.size());
  std::vector<pollfd> polled;
  for (const int fd : fds) polled.push_back({fd, POLLIN, 0});
  std::size_t open = fds.size();
  std::string buf(1 << 16, '\0');
  while (open > 0) {
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      const ssize_t n = ::read(polled[i].fd, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        polled[i].fd = -1;
        --open;
      } else {
        got[i].append(buf, 0, static_cast<std::size_t>(n));
      }
    }
  }
  return got;
}

std::size_t Total(const Plan& plan) { return static_cast<std::size_t>(kThreads * plan.perThread); }

// `text` holds the records of kStreamPlan in the file form, each once, and
// nothing else.
void ExpectEveryFileRecord(std::string_view text) {
  const auto lines = SplitLines(text);
  EXPECT_EQ(lines.size(), Total(kStreamPlan));
  Tally tally(kStreamPlan);
  TallyLines(tally, 0, lines, ParseFileRecord);
  EXPECT_TRUE(tally.Complete());
}

TEST(ConcurrentWriters, StandardOutputPipe) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  std::vector<std::string> got;
  std::thread reader([&] { got = ReadUntilClosed({read_end.get()}); });
  StreamLogger logger(DebugSwitch::On, write_end.get());
  EXPECT_TRUE(logger.SetPrefix(kLogPrefix).ok());
  EXPECT_TRUE(logger.Setup().ok());
  WriteConcurrently(logger, kStreamPlan);
  EXPECT_TRUE(logger.Shutdown().ok());
  write_end.Reset();
  reader.join();

  ExpectEveryFileRecord(got.at(0));
}

TEST(ConcurrentWriters, LogFile) {
  ScopedTempDir dir;
  FileLogger logger(DebugSwitch::On, dir.File("quorl_agent.log"));
  ASSERT_TRUE(logger.SetPrefix(kLogPrefix).ok());
  ASSERT_TRUE(logger.Setup().ok());
  WriteConcurrently(logger, kStreamPlan);
  ASSERT_TRUE(logger.Shutdown().ok());

  ExpectEveryFileRecord(ReadFile(dir.File("quorl_agent.log")));
}

// With only a stream socket to go to, each of the eight connections is a byte
// stream of its own, on which the threads logging at the same level take
// turns.
TEST(ConcurrentWriters, SyslogStreamSocket) {
  ScopedTempDir dir;
  const UniqueFd listener(test::BindUnix(SOCK_STREAM, dir.File("log")));
  ASSERT_TRUE(listener.Valid());
  SyslogLogger logger(DebugSwitch::On, {dir.File("log")});
  // The eight connections wait in the listener's backlog.
  ASSERT_TRUE(logger.SetPrefix(kLogPrefix).ok());
  std::vector<UniqueFd> conns;
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    conns.emplace_back(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    ASSERT_TRUE(conns.back().Valid());
    fds.push_back(conns.back().get());
  }
  std::vector<std::string> got;
  std::thread reader([&] { got = ReadUntilClosed(fds); });
  WriteConcurrently(logger, kStreamPlan);
  EXPECT_TRUE(logger.Shutdown().ok());
  reader.join();

  Tally tally(kStreamPlan);
  std::size_t records = 0;
  for (std::size_t c = 0; c < got.size(); ++c) {
    const auto lines = SplitLines(got[c]);
    records += lines.size();
    TallyLines(tally, static_cast<int>(c), lines,
               [](std::string_view line) { return ParseSyslogRecord(line, ::getpid()); });
  }
  EXPECT_EQ(records, Total(kStreamPlan));
  EXPECT_TRUE(tally.Complete());
}

// The last message, sent once the threads have finished: a daemon that shows
// it has taken in everything before it.
constexpr std::string_view kLastMessage = "all records written";
constexpr std::string_view kFirstMessage = "logger initialized of type %v with prefix QUORL Agent";

class DaemonDestinationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  }
  ScopedTempDir dir_;
};

// The real rsyslogd serving /dev/log in a private mount namespace, as the
// host's syslog would, with messages as large as the records here and no rate
// limit; it writes each record as it received it.
TEST_F(DaemonDestinationsTest, RealRsyslogd) {
  const Plan plan = kStreamPlan;
  const std::string out = dir_.File("records");
  const std::string conf = dir_.File("rsyslog.conf");
  std::ofstream(conf) << "global(workDirectory=\"" << dir_.Path() << "\" maxMessageSize=\"128k\")\n"
                      << "module(load=\"imuxsock\" SysSock.Use=\"on\" SysSock.Name=\"/dev/log\" "
                         "SysSock.RateLimit.Interval=\"0\")\n"
                      << "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
                      << "user.* action(type=\"omfile\" file=\"" << out << "\" template=\"raw\")\n";
  const auto child = test::RunWithPrivateRunAndDev(dir_.Path(), [&]() -> int {
    const pid_t rsyslogd =
        test::StartServing({"/usr/sbin/rsyslogd", "-n", "-f", conf, "-i", dir_.File("pid")}, "/dev/log");
    if (rsyslogd < 0) return test::Fail("rsyslogd did not create /dev/log");
    auto logger = test::LoggerOfType("syslog", DebugSwitch::On, rsyslogd);
    if (!logger) return test::Fail(logger.error().Text());
    WriteConcurrently(**logger, plan);
    (*logger)->Warning(kLastMessage);
    // One socket takes every record, and rsyslogd writes them in the order
    // it received them: the last message shows that all are written.
    const std::string last = "]: " + std::string(kLastMessage) + "\n";
    const bool seen = test::WaitFor(
        [&] {
          std::ifstream in(out);
          const std::string text(std::istreambuf_iterator<char>(in), {});
          return text.size() >= last.size() && text.compare(text.size() - last.size(), last.size(), last) == 0;
        },
        std::chrono::seconds(15));
    static_cast<void>((*logger)->Shutdown());
    test::StopDaemon(rsyslogd);
    return seen ? 0 : test::Fail("records did not arrive");
  });
  ASSERT_EQ(child.status, 0) << child.err;

  const std::string file = ReadFile(out);
  auto lines = SplitLines(file);
  ASSERT_EQ(lines.size(), Total(plan) + 2);
  const auto parse = [&](std::string_view line) { return ParseSyslogRecord(line, child.pid); };
  const auto first = parse(lines.front());
  ASSERT_TRUE(first) << Excerpt(lines.front());
  EXPECT_EQ(first->message, Format(kFirstMessage, "syslog"));
  const auto last = parse(lines.back());
  ASSERT_TRUE(last) << Excerpt(lines.back());
  EXPECT_EQ(last->message, kLastMessage);
  lines.pop_back();
  lines.erase(lines.begin());
  Tally tally(plan);
  TallyLines(tally, 0, lines, parse);
  EXPECT_TRUE(tally.Complete());
}

// A tmpfs on /run, with the directory the journal's sockets live in; a host
// journal directory under /var is covered too, so that nothing reaches disk.
int PrivateRun() {
  if (!test::MountTmpfs("/run")) return test::Fail("tmpfs on /run");
  if (::mkdir("/run/systemd", 0755) != 0 || ::mkdir("/run/systemd/journal", 0755) != 0) {
    return test::Fail("mkdir /run/systemd/journal");
  }
  struct stat st {};
  if (::stat("/var/log/journal", &st) == 0 && S_ISDIR(st.st_mode) && !test::MountTmpfs("/var/log/journal")) {
    return test::Fail("tmpfs on /var/log/journal");
  }
  return 0;
}

std::string OurEntries(const std::string& match = {}) {
  std::vector<std::string> argv = {"/usr/bin/journalctl", "-D", "/run/log/journal", "-o", "json", "--all",
                                   "--no-pager"};
  argv.push_back("SYSLOG_IDENTIFIER=QUORL Agent");
  if (!match.empty()) argv.push_back(match);
  return test::RunProcess(argv).out;
}

// The real systemd-journald in a private mount namespace; the entries larger
// than a datagram reach it as memory files.
TEST_F(DaemonDestinationsTest, RealJournald) {
  const Plan plan = kJournalPlan;
  const std::string out_file = dir_.File("journal.json");
  const auto child = test::RunInChild(
      [&]() -> int {
        if (int rc = PrivateRun(); rc != 0) return rc;
        const pid_t journald = test::StartServing({"/lib/systemd/systemd-journald"}, LoggerPaths{}.journalSocket);
        if (journald < 0) return test::Fail("journald did not create its socket");
        auto logger = test::LoggerOfType("journald", DebugSwitch::On, journald);
        if (!logger) return test::Fail(logger.error().Text());
        WriteConcurrently(**logger, plan);
        (*logger)->Warning(kLastMessage);
        // journald takes the entries from its socket in the order they were
        // sent: once the last one is in the journal, all are.
        const std::string last = "MESSAGE=" + std::string(kLastMessage);
        const bool seen = test::WaitFor([&] { return !OurEntries(last).empty(); }, std::chrono::seconds(15));
        std::ofstream(out_file) << OurEntries();
        test::StopDaemon(journald);
        return seen ? 0 : test::Fail("entries did not show up");
      },
      test::MountNs::Private);
  ASSERT_EQ(child.status, 0) << child.err;

  std::vector<nlohmann::json> entries;
  for (const std::string& line : test::Lines(ReadFile(out_file))) entries.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(entries.size(), Total(plan) + 2);
  EXPECT_EQ(entries.front()["MESSAGE"], Format(kFirstMessage, "journald"));
  EXPECT_EQ(entries.back()["MESSAGE"], kLastMessage);
  Tally tally(plan);
  for (std::size_t i = 1; i + 1 < entries.size(); ++i) {
    const auto& e = entries[i];
    const auto level =
        e["PRIORITY"].is_string() ? LevelOfSeverity(std::stoi(e["PRIORITY"].get<std::string>())) : std::nullopt;
    if (!e["MESSAGE"].is_string() || !level || e["_PID"] != std::to_string(child.pid)) {
      tally.AddMalformed(e.dump());
      continue;
    }
    tally.Add(0, *level, e["MESSAGE"].get<std::string>());
  }
  EXPECT_TRUE(tally.Complete());
}

}  // namespace
}  // namespace quorl::log
