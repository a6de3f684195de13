// What the person at the terminal is told about mistakes the run survives:
// ignored arguments, configuration keys that name nothing, client certificates
// outside their dates or with a key that is not theirs; and that warnings
// reach a terminal on standard error, once, while a standard error that is no
// terminal stays as it was.

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <pty.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "delivery/peers.hpp"
#include "log/child_process.hpp"
#include "support/pki.hpp"

#include "e2e/e2e_support.hpp"

namespace quorl::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kDump{"-D", "-ltest:///default"};

struct TerminalRun {
  int status = -1;
  std::string terminal;  // what the terminal showed, line feeds as written
  std::string out;       // standard output when it is not the terminal
};

// Runs the agent with standard error on a fresh pseudo-terminal, and standard
// output there too when `stdoutOnTerminal`, else on a pipe. The terminal is
// raw, so that it shows the bytes as written; reading ends when the agent
// has closed its side (EIO on the master) and the pipe.
TerminalRun RunOnTerminal(const std::vector<std::string>& args, const std::string& cwd, bool stdoutOnTerminal,
                          const std::vector<std::string>& extraEnv = {}) {
  int master = -1;
  int slave = -1;
  termios raw{};
  ::cfmakeraw(&raw);
  if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) throw std::runtime_error("openpty");
  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv{QUORL_AGENT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::vector<std::string> env = AgentEnv(extraEnv);
  const pid_t pid = SpawnProcess(argv, &env, cwd, stdoutOnTerminal ? slave : outPipe[1], slave, {master, slave});
  ::close(slave);
  ::close(outPipe[1]);
  TerminalRun run;
  // Only a hung agent meets the deadline: the reads end when it exits.
  static_cast<void>(DrainUntilClosed(pid, {{master, &run.terminal}, {outPipe[0], &run.out}}, 120s));
  int raw_status = 0;
  ::waitpid(pid, &raw_status, 0);
  run.status = WIFEXITED(raw_status) ? WEXITSTATUS(raw_status) : 128 + WTERMSIG(raw_status);
  return run;
}

bool HostLogComesFirst() {
  return ::access("/run/systemd/journal/socket", F_OK) == 0 || ::access("/dev/log", F_OK) == 0;
}

class OperatorWarningsTest : public ::testing::Test {
 protected:
  OperatorWarningsTest() : pki_(dir_.Path()), client_(pki_.Client("client")) {
    WriteJson(client_, true);
    std::filesystem::create_directory(dir_.File("run"));
    std::filesystem::create_directory(dir_.File("reports"));
  }

  // The JSON configuration for `id`, with the root in a CA file or none.
  void WriteJson(const Identity& id, bool withRoot, const std::string& keyPath = {}) {
    WriteFile(dir_.File("client.json"),
              ClientJson(id.certPath, keyPath.empty() ? id.keyPath : keyPath, withRoot ? pki_.Root().certPath : ""));
  }

  AgentRun Agent(std::vector<std::string> args, const std::string& config = {},
                 const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), "-c" + (config.empty() ? dir_.File("client.json") : config));
    const std::string cwd = dir_.File("run" + std::to_string(runs_++));
    std::filesystem::create_directory(cwd);
    return RunAgent(args, cwd, env);
  }

  std::string StartCollector() {
    const Identity server = pki_.Server("server");
    collector_ = std::make_unique<ReferenceCollector>(CollectorOptions{.cert = server.chainPath,
                                                                       .key = server.keyPath,
                                                                       .ca = pki_.Root().certPath,
                                                                       .reports = dir_.File("reports"),
                                                                       .extra = {"--timeout", "10"}},
                                                      dir_.Path());
    return collector_->Uri();
  }

  ScopedTempDir dir_;
  Pki pki_;
  Identity client_;
  int runs_ = 0;
  std::unique_ptr<ReferenceCollector> collector_;
};

const std::string kIgnoredHv01 =
    "main: Ignoring argument 'hv01': -n, --netbox-name takes a value only when it is attached, as in -nhv01 or "
    "--netbox-name=hv01, and was given empty.";
const std::string kSystemStore =
    "main: The TLS configuration's files hold no root CA certificate: the collector's certificate is verified "
    "against the system trust store.";

// Each warning once on the terminal, behind the program's name; the log keeps
// its records; the document is the same. Without a terminal, standard error
// is what it always was: empty for a run that did not fail.
TEST_F(OperatorWarningsTest, WarningsReachATerminalOnceInShortForm) {
  WriteJson(client_, false);
  std::vector<std::string> args{"-c" + dir_.File("client.json"), "-D", "-ltest:///default", "-n", "hv01"};
  const TerminalRun onTerminal = RunOnTerminal(args, dir_.File("run"), false);
  ASSERT_EQ(onTerminal.status, 0) << onTerminal.terminal;
  EXPECT_EQ(onTerminal.terminal,
            "quorl_agent: warning: " + kIgnoredHv01 + "\nquorl_agent: warning: " + kSystemStore + "\n");
  const std::string log = ReadFile(dir_.File("run/quorl_agent.log"));
  EXPECT_EQ(CountOf(log, "[WARNING] " + kIgnoredHv01 + "\n"), 1u) << log;
  EXPECT_EQ(CountOf(log, "[WARNING] " + kSystemStore + "\n"), 1u) << log;

  const AgentRun piped = Agent({"-D", "-ltest:///default", "-n", "hv01"});
  ASSERT_EQ(piped.result.status, 0) << piped.result.err;
  EXPECT_EQ(piped.result.err, "");
  EXPECT_EQ(piped.result.out, onTerminal.out);
  EXPECT_EQ(CountOf(piped.log, "[WARNING]"), 2u) << piped.log;

  // A failing run adds its warnings before the fatal stop's lines.
  const TerminalRun failed =
      RunOnTerminal({"-c" + dir_.File("client.json"), "-D", "-ltest:///nonexistent/x.xml"}, dir_.File("run"), false);
  EXPECT_EQ(failed.status, 2);
  EXPECT_EQ(failed.terminal.rfind("quorl_agent: warning: " + kSystemStore + "\n", 0), 0u) << failed.terminal;
  EXPECT_NE(failed.terminal.find("\nquorl_agent: fatal: "), std::string::npos) << failed.terminal;
}

// With the records on standard output (no journal, syslog or log file), a
// terminal that shows standard output too already shows each warning, whole:
// it gets no second, short copy. Standard output elsewhere, it does.
TEST_F(OperatorWarningsTest, RecordsOnTheSameTerminalAreNotRepeated) {
  if (HostLogComesFirst()) GTEST_SKIP() << "the host's journal or syslog daemon comes before standard output";
  const std::string logPath = dir_.File("run/quorl_agent.log");
  ASSERT_EQ(::mkfifo(logPath.c_str(), 0600), 0);
  const std::vector<std::string> args{"-c" + dir_.File("client.json"), "-D", "-ltest:///default", "-n", "hv01"};
  const TerminalRun same = RunOnTerminal(args, dir_.File("run"), true);
  ASSERT_EQ(same.status, 0) << same.terminal;
  EXPECT_EQ(CountOf(same.terminal, kIgnoredHv01), 1u) << same.terminal;
  EXPECT_EQ(CountOf(same.terminal, "[WARNING] " + kIgnoredHv01 + "\n"), 1u) << same.terminal;
  EXPECT_EQ(CountOf(same.terminal, "quorl_agent: warning:"), 0u) << same.terminal;

  const TerminalRun apart = RunOnTerminal(args, dir_.File("run"), false);
  ASSERT_EQ(apart.status, 0) << apart.terminal;
  EXPECT_EQ(apart.terminal, "quorl_agent: warning: " + kIgnoredHv01 + "\n");
  EXPECT_EQ(CountOf(apart.out, "[WARNING] " + kIgnoredHv01 + "\n"), 1u) << apart.out;
}

// On a host with a journal, a hand run used to show only the fatal line: the
// warnings that explain it went to the journal alone. They now reach the
// terminal as well, and the journal still gets every entry.
TEST_F(OperatorWarningsTest, WarningsOnAJournalHostReachTheTerminal) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  WriteJson(client_, false);
  const std::vector<std::string> args{"-c" + dir_.File("client.json"), "-D", "-ltest:///nonexistent/x.xml"};
  const std::string terminalFile = dir_.File("terminal");
  const std::string journalFile = dir_.File("journal.json");
  const auto child = RunInChild(
      [&]() -> int {
        if (!MountTmpfs("/run") || ::mkdir("/run/systemd", 0755) != 0 || ::mkdir("/run/systemd/journal", 0755) != 0) {
          return Fail("private /run");
        }
        struct stat st {};
        if (::stat("/var/log/journal", &st) == 0 && S_ISDIR(st.st_mode) && !MountTmpfs("/var/log/journal")) {
          return Fail("tmpfs on /var/log/journal");
        }
        const pid_t journald = StartDaemon({"/lib/systemd/systemd-journald"});
        if (!WaitFor([] { return IsSocket("/run/systemd/journal/socket"); }, 15s)) {
          StopDaemon(journald);
          return Fail("journald did not create its socket");
        }
        const TerminalRun run = RunOnTerminal(args, dir_.File("run"), false);
        WriteFile(terminalFile, run.terminal);
        // journalctl reads what journald has written when it is asked, after
        // the agent ended; a sync makes journald write out what it holds.
        (void)RunProcess({"/usr/bin/journalctl", "--sync"});
        WriteFile(journalFile, RunProcess({"/usr/bin/journalctl", "-D", "/run/log/journal", "-o", "json", "--all",
                                           "--no-pager", "SYSLOG_IDENTIFIER=QUORL Agent"})
                                   .out);
        StopDaemon(journald);
        return run.status;
      },
      MountNs::Private);
  ASSERT_EQ(child.status, 2) << child.err;
  const std::string terminal = ReadFile(terminalFile);
  EXPECT_EQ(terminal.rfind("quorl_agent: warning: " + kSystemStore + "\n", 0), 0u) << terminal;
  EXPECT_NE(terminal.find("\nquorl_agent: fatal: "), std::string::npos) << terminal;
  std::vector<std::string> messages;
  for (const std::string& line : Lines(ReadFile(journalFile))) {
    if (!line.empty()) messages.push_back(nlohmann::json::parse(line)["MESSAGE"]);
  }
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), kSystemStore);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("run/quorl_agent.log")));
}

// Each argument that is no option is warned about; right after -n or -l given
// bare, the warning says how to attach the value. Nothing else changes: the
// document is the one of the same run without the argument.
TEST_F(OperatorWarningsTest, IgnoredArgumentsAreWarned) {
  const std::vector<std::string> env{"LIBVIRT_DEFAULT_URI=test:///default"};
  const AgentRun plain = Agent({"-D", "-ltest:///default"}, {}, env);
  ASSERT_EQ(plain.result.status, 0) << plain.result.err;
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> warnings;
  } cases[] = {
      {{"-n", "hv01"}, {kIgnoredHv01}},
      {{"--libvirt-uri", "test:///default"},
       {"main: Ignoring argument 'test:///default': -l, --libvirt-uri takes a value only when it is attached, as "
        "in -ltest:///default or --libvirt-uri=test:///default, and was given empty."}},
      {{"extra", "--", "-d"},
       {"main: Ignoring argument 'extra': the agent takes no arguments besides its options.",
        "main: Ignoring argument '-d': the agent takes no arguments besides its options."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args{"-D", "-ltest:///default"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const AgentRun run = Agent(args, {}, env);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.result.out, plain.result.out);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(CountOf(run.log, "[WARNING]"), c.warnings.size()) << run.log;
    for (const std::string& w : c.warnings) EXPECT_EQ(CountOf(run.log, "[WARNING] " + w + "\n"), 1u) << run.log;
  }
}

// A misspelt key in each syntax is named, with the key meant; the run goes on
// as before, here falling back to the system trust store, as the shipped
// keys left out would.
TEST_F(OperatorWarningsTest, UnknownConfigurationKeysAreWarnedInEverySyntax) {
  const std::string cert = client_.certPath;
  const std::string key = client_.keyPath;
  const std::string ca = pki_.Root().certPath;
  const struct {
    const char* file;
    std::string text;
    std::string warning;  // up to the file's name
    std::string advice;   // after it
  } cases[] = {
      {"a.yaml",
       "tlscommon:\n  Server Name: localhost\n  Certificates:\n    - Certificate: " + cert + "\n      Key: " + key +
           "\n  CA Certificate:\n    - " + ca + "\n",
       "", ""},
      {"a.json", R"({"certs":[{"cert":")" + cert + R"(","key":")" + key + R"("}],"ca_cert":[")" + ca + R"("]})",
       "main: Ignoring unknown key 'ca_cert' (at the top level", "': did you mean 'ca_certs'?"},
      {"a.toml",
       "CaCertificate = [\"" + ca + "\"]\n[[Certificates]]\nCertificate = \"" + cert + "\"\nKey = \"" + key + "\"\n",
       "main: Ignoring unknown key 'CaCertificate' (at the top level", "': did you mean 'CaCertificates'?"},
      {"a.xml",
       "<clientTls><certs><cert path=\"" + cert + "\" key=\"" + key + "\"/></certs><cacerts><caCert>" + ca +
           "</caCert></cacerts></clientTls>",
       "main: Ignoring unknown element <cacerts> (inside <clientTls>", "': did you mean <caCerts>?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir_.File(c.file);
    WriteFile(path, c.text);
    const AgentRun run = Agent(kDump, path);
    ASSERT_EQ(run.result.status, 0) << run.result.err << run.log;
    EXPECT_EQ(run.result.err, "");
    std::vector<std::string> want;
    if (c.warning.empty()) {
      want = {"main: Ignoring unknown key 'Server Name' (in 'tlscommon') in TLS configuration file '" + path +
                  "': the keys read there are 'Server Common Name', 'Certificates' and 'CA Certificates'.",
              "main: Ignoring unknown key 'CA Certificate' (in 'tlscommon') in TLS configuration file '" + path +
                  "': did you mean 'CA Certificates'?"};
    } else {
      want = {c.warning + ") in TLS configuration file '" + path + c.advice};
    }
    want.push_back(kSystemStore);
    std::size_t at = 0;
    for (const std::string& w : want) {
      at = run.log.find("[WARNING] " + w + "\n", at);
      EXPECT_NE(at, std::string::npos) << w << "\n" << run.log;
    }
    EXPECT_EQ(CountOf(run.log, "[WARNING]"), want.size()) << run.log;
  }
}

// A client certificate out of its dates, and a key that is not the
// certificate's own, are named with their files (and the dates) before
// anything is sent, in dump mode too. The run goes on: in dump mode it
// succeeds, and delivering, the collector refuses the expired certificate.
TEST_F(OperatorWarningsTest, ClientCertificateProblemsAreWarnedBeforeConnecting) {
  CertOptions expiredOptions;
  expiredOptions.expired = true;
  expiredOptions.usage = Usage::Client;
  const Identity expired = pki_.Issue("expired", expiredOptions);
  const Identity other = pki_.Client("other");
  static const std::regex expiredWarning(
      R"(\[WARNING\] main: The client certificate in '[^']*/expired\.crt' has expired: it is valid from )"
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC to \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\.\n)");
  const std::string mismatch = "[WARNING] main: The private key in '" + other.keyPath +
                               "' does not belong to the client certificate in '" + client_.certPath + "'.\n";

  WriteJson(expired, true);
  const AgentRun dumped = Agent(kDump);
  ASSERT_EQ(dumped.result.status, 0) << dumped.result.err;
  EXPECT_TRUE(std::regex_search(dumped.log, expiredWarning)) << dumped.log;
  EXPECT_EQ(CountOf(dumped.log, "[WARNING]"), 1u) << dumped.log;

  const std::string uri = StartCollector();
  const AgentRun refused = Agent({"-ltest:///default", "-u", uri});
  EXPECT_EQ(refused.result.status, 2) << refused.log;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(refused.log, m, expiredWarning)) << refused.log;
  EXPECT_LT(static_cast<std::size_t>(m.position(0)), refused.log.find("[ERROR]")) << refused.log;

  WriteJson(client_, true, other.keyPath);
  const AgentRun mismatched = Agent(kDump);
  ASSERT_EQ(mismatched.result.status, 0) << mismatched.result.err;
  EXPECT_EQ(CountOf(mismatched.log, mismatch), 1u) << mismatched.log;

  WriteJson(client_, true);
  const AgentRun sound = Agent(kDump);
  ASSERT_EQ(sound.result.status, 0) << sound.result.err;
  EXPECT_EQ(CountOf(sound.log, "[WARNING]"), 0u) << sound.log;
}

}  // namespace
}  // namespace quorl::test
