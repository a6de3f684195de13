// Whole runs of the built agent: dump mode against libvirt's test driver, and
// delivery to the reference collector, as an operator would run them.

#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/unique_fd.hpp"
#include "delivery/peers.hpp"
#include "support/pki.hpp"

#include "e2e/e2e_support.hpp"

namespace quorl::test {
namespace {

using namespace std::chrono_literals;

class RunTest : public ::testing::Test {
 protected:
  RunTest() : pki_(dir_.Path()), server_(pki_.Server("server")), client_(pki_.Client("client")) {
    WriteFile(dir_.File("client.json"), ClientJson(client_.certPath, client_.keyPath, pki_.Root().certPath));
    std::filesystem::create_directory(dir_.File("run"));
    std::filesystem::create_directory(dir_.File("reports"));
  }

  AgentRun Agent(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), "-c" + dir_.File("client.json"));
    return RunAgent(args, dir_.File("run"), env);
  }

  // Starts the collector, trusting agents of `ca`, and returns its URI.
  std::string StartCollector(const Identity& ca) {
    collector_ = std::make_unique<ReferenceCollector>(CollectorOptions{.cert = server_.chainPath,
                                                                       .key = server_.keyPath,
                                                                       .ca = ca.certPath,
                                                                       .reports = dir_.File("reports"),
                                                                       .extra = {"--timeout", "10"}},
                                                      dir_.Path());
    return collector_->Uri();
  }

  std::vector<std::string> StoredReports() const { return collector_->Reports(); }

  ScopedTempDir dir_;
  Pki pki_;
  Identity server_;
  Identity client_;
  std::unique_ptr<ReferenceCollector> collector_;
};

TEST_F(RunTest, DumpPrintsTheDocumentOfTheTestDriver) {
  const AgentRun run = Agent({"-D", "-ltest:///default", "-nhv-one"});
  ASSERT_EQ(run.result.status, 0) << run.result.err << run.log;
  ASSERT_FALSE(run.result.out.empty());
  EXPECT_EQ(run.result.out.back(), '\n');
  const std::string document = run.result.out.substr(0, run.result.out.size() - 1);
  EXPECT_EQ(document.find('\n'), std::string::npos);
  const auto json = nlohmann::json::parse(document);
  const std::string shortVersion = RunAgent({"-v"}, dir_.Path()).result.out;
  EXPECT_EQ(json["version"].get<std::string>() + "\n", shortVersion);
  EXPECT_EQ(json["hv"]["name"], "hv-one");
  EXPECT_EQ(json["hv"]["type"], "libvirt");
  ASSERT_TRUE(json["vms"].contains("test"));
  EXPECT_EQ(json["vms"]["test"]["name"], "test");
  EXPECT_EQ(json["vms"]["test"]["uuid"], "6695eb01-f6a4-8304-79aa-97f2502e193f");
  // The member order is fixed.
  EXPECT_EQ(document.rfind(R"({"version":")", 0), 0u);
  EXPECT_NE(document.find(R"("vms":{"test":{"name":"test","title":null,"uuid":)"), std::string::npos) << document;
}

// A name given empty, in either spelling of the option or in the environment,
// settles as when none is given: libvirt's host name (here the test driver's),
// else the FQDN. The whole document is the same, and so is the debug message
// that tells the name.
TEST_F(RunTest, EmptyHypervisorNameFallsBackAsNoName) {
  const AgentRun none = Agent({"-d", "-D", "-ltest:///default"});
  ASSERT_EQ(none.result.status, 0) << none.result.err << none.log;
  const std::string name = nlohmann::json::parse(none.result.out)["hv"]["name"];
  ASSERT_NE(name, "");
  const std::string message = "[DEBUG] getVMs: Hypervisor name set to '" + name + "'\n";
  ASSERT_NE(none.log.find(message), std::string::npos) << none.log;

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {{"-n", ""}, {}},
      {{"--netbox-name="}, {}},
      {{}, {"QUORL_NAME="}},
  };
  // The runs share the log file; each one's records follow the earlier ones'.
  std::size_t logged = none.log.size();
  for (const auto& c : cases) {
    std::vector<std::string> args{"-d", "-D", "-ltest:///default"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const AgentRun run = Agent(args, c.env);
    const std::string label = c.args.empty() ? c.env[0] : c.args[0];
    EXPECT_EQ(run.result.status, 0) << label << run.result.err;
    EXPECT_EQ(run.result.out, none.result.out) << label;
    EXPECT_NE(run.log.find(message, logged), std::string::npos) << label << run.log;
    logged = run.log.size();
  }
}

TEST_F(RunTest, DumpOfAHostWithoutRunningDomainsIsNull) {
  const std::string node = std::string(QUORL_TEST_DATA) + "/inventory/empty_node.xml";
  const AgentRun run = Agent({"--dump", "--libvirt-uri=test://" + node});
  EXPECT_EQ(run.result.status, 0) << run.result.err << run.log;
  EXPECT_EQ(run.result.out, "null\n");
}

TEST_F(RunTest, DumpLogsTheDebugStagesAndLeavesTheLoggerOpen) {
  const AgentRun run = Agent({"-d", "-D", "-ltest:///default"});
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  // In the order of the stages.
  std::size_t last = 0;
  for (const char* message :
       {"[DEBUG] Version:\n", "[DEBUG] Invoked with args:\n",
        "[DEBUG] main: Connecting to 'quorl-collector' with 1 client certificates.",
        "[DEBUG] getVMs: Fetching VMs via Libvirt URI 'test:///default'.", "[DEBUG] getVMs: Found 1 VMs."}) {
    const std::size_t at = run.log.find(message, last);
    EXPECT_NE(at, std::string::npos) << message << "\n" << run.log;
    if (at != std::string::npos) last = at;
  }
}

// Started with standard input, output or error closed, as a broken wrapper or
// cron set-up can leave them, the agent gives each closed one /dev/null before
// it opens anything. The dump then goes nowhere instead of into the log file,
// a fatal stop's text likewise, and the log file holds the records of a run
// with all three open, and nothing else.
TEST_F(RunTest, ClosedStandardDescriptorsKeepTheLogFileToItsRecords) {
  int runs = 0;
  const auto run = [&](std::vector<std::string> args, const std::vector<int>& closed) {
    const std::string cwd = dir_.File("run" + std::to_string(runs++));
    std::filesystem::create_directory(cwd);
    args.insert(args.begin(), "-c" + dir_.File("client.json"));
    return RunAgent(args, cwd, {}, 120, closed);
  };
  // Two runs differ only in their time stamps: those of the records and the
  // fatal stop's own.
  const auto unstamped = [](const std::string& text) {
    static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d(\.\d{6})? )");
    return std::regex_replace(text, stamp, "<stamp> ");
  };
  const std::vector<std::string> dump{"-d", "-D", "-ltest:///default", "-nhv-one"};
  const std::vector<std::string> failing{"-d", "-D", "-ltest:///nonexistent/node.xml", "-nhv-one"};
  const AgentRun dumped = run(dump, {});
  ASSERT_EQ(dumped.result.status, 0) << dumped.result.err << dumped.log;
  ASSERT_NE(dumped.result.out.find(R"("vms":{"test":)"), std::string::npos) << dumped.result.out;
  ASSERT_NE(dumped.log.find("[DEBUG] getVMs: Found 1 VMs."), std::string::npos) << dumped.log;
  const AgentRun failed = run(failing, {});
  ASSERT_EQ(failed.result.status, 2) << failed.log;
  ASSERT_NE(failed.result.err.find("quorl_agent: fatal: "), std::string::npos) << failed.result.err;

  const std::vector<int> cases[] = {{0, 1, 2}, {0}, {1}, {2}};
  for (const auto& closed : cases) {
    const auto isClosed = [&](int fd) { return std::find(closed.begin(), closed.end(), fd) != closed.end(); };
    std::string label = "closed:";
    for (const int fd : closed) label += " " + std::to_string(fd);
    const AgentRun a = run(dump, closed);
    EXPECT_EQ(a.result.status, 0) << label;
    EXPECT_EQ(a.result.out, isClosed(1) ? "" : dumped.result.out) << label;
    EXPECT_EQ(a.result.err, "") << label;
    EXPECT_EQ(unstamped(a.log), unstamped(dumped.log)) << label;

    const AgentRun b = run(failing, closed);
    EXPECT_EQ(b.result.status, 2) << label;
    EXPECT_EQ(b.result.out, "") << label;
    EXPECT_EQ(unstamped(b.result.err), isClosed(2) ? "" : unstamped(failed.result.err)) << label;
    EXPECT_EQ(unstamped(b.log), unstamped(failed.log)) << label;
  }
}

// A dump that does not reach standard output is a failure: a full device
// takes nothing, and the run must not end with status 0 as if the document had
// been printed.
TEST_F(RunTest, DumpThatCannotBeWrittenEndsWithStatus2) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", QUORL_AGENT_BIN, "-D",
                                      "-ltest:///default", "-c" + dir_.File("client.json")};
  const std::vector<std::string> env = AgentEnv();
  const ProcessResult run = RunProcess(argv, &env, dir_.File("run"));
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_TRUE(run.err.ends_with("quorl_agent: fatal: write: No space left on device\n")) << run.err;
  const std::string log = ReadFile(dir_.File("run/quorl_agent.log"));
  EXPECT_NE(log.find("[ERROR] main: Received error writing VM list: write: No space left on device\n"),
            std::string::npos)
      << log;
}

// Without a usable /dev/null the closed descriptors cannot be made safe: the
// agent ends with status 2 before it does anything else, and says why only on
// a standard error it was given. A read-only file mounted over /dev/null, in a
// mount namespace of the run's own, makes the open fail.
TEST_F(RunTest, UnusableDevNullEndsTheRunWithStatus2) {
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
  WriteFile(dir_.File("null"), "");
  const std::string script =
      "mount --bind " + dir_.File("null") + " /dev/null && mount -o remount,bind,ro /dev/null && exec \"$0\" \"$@\"";
  struct Case {
    std::vector<int> closed;
    std::string err;
  };
  const Case cases[] = {
      {{0}, "quorl_agent: fatal: open /dev/null: Read-only file system\n"},
      {{0, 2}, ""},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> argv{"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script,
                                        QUORL_AGENT_BIN, "-D", "-ltest:///default", "-c" + dir_.File("client.json")};
    const std::vector<std::string> env = AgentEnv();
    const ProcessResult run = RunProcess(argv, &env, dir_.File("run"), 120, c.closed);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(run.err.ends_with(c.err)) << run.err;
      EXPECT_TRUE(HasStdLogPrefix(run.err)) << run.err;
    }
    // The run ended before the logger was made.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("run/quorl_agent.log")));
  }
}

// The log file is opened once per run, and the records go through that one
// descriptor. Each descriptor the agent opens the file with gives one
// IN_CLOSE_WRITE, at the latest when the agent exits, while the test's own
// reading of the log closes without writing. Opens and writes are watched too:
// they keep closes apart, which inotify would otherwise merge into one event.
TEST_F(RunTest, LogFileIsOpenedOncePerRun) {
  const std::string log = dir_.File("run/quorl_agent.log");
  WriteFile(log, "");
  const UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.Valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), log.c_str(), IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE), 0);
  const auto closesAfterWriting = [&] {
    int count = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch.get(), buf, sizeof buf)) > 0;) {
      for (const char* p = buf; p < buf + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if ((event->mask & IN_CLOSE_WRITE) != 0) ++count;
        p += sizeof(inotify_event) + event->len;
      }
    }
    return count;
  };
  const std::vector<std::string> cases[] = {
      {"-d", "-v"}, {"-d", "-D", "-ltest:///default", "-nhv-one"}, {"-d", "-D", "-ltest:///nonexistent/node.xml"}};
  for (const auto& args : cases) {
    const AgentRun run = Agent(args);
    EXPECT_NE(run.log.find("[DEBUG] Version:"), std::string::npos) << args[1] << run.log;
    EXPECT_EQ(closesAfterWriting(), 1) << args[1] << " " << args.back();
  }
}

TEST_F(RunTest, DumpStillNeedsLoadableCertificates) {
  WriteFile(client_.keyPath, "not a key\n");
  WriteFile(client_.certPath, "not a certificate\n");
  const AgentRun run = Agent({"-D", "-ltest:///default"});
  EXPECT_EQ(run.result.status, 2);
  EXPECT_EQ(run.result.out, "");
  EXPECT_NE(run.log.find("[ERROR] main: Received error creating TLS config: " + std::string("no leaf certificate")),
            std::string::npos)
      << run.log;
  // The TLS error ends the run before the inventory starts: nothing of it
  // reaches the log, not even its own failure.
  const AgentRun both = Agent({"-d", "-D", "-ltest:///nonexistent/node.xml"});
  EXPECT_EQ(both.result.status, 2);
  EXPECT_NE(both.log.find("[ERROR] main: Received error creating TLS config: "), std::string::npos) << both.log;
  EXPECT_EQ(both.log.find("getVMs"), std::string::npos) << both.log;
  EXPECT_EQ(both.log.find("fetching VM list"), std::string::npos) << both.log;
}

// The TLS stages come before libvirt: a run whose configuration is broken must
// not open a libvirt session, which for a remote URI means a connection out.
// A listening socket named by the libvirt URI is the witness.
TEST_F(RunTest, BrokenTlsConfigurationEndsTheRunBeforeLibvirtIsContacted) {
  int port = 0;
  const UniqueFd listener(ListenLoopback(port));
  const std::string lvUri = "-lqemu+tcp://127.0.0.1:" + std::to_string(port) + "/system";

  // With a sound configuration the same URI does reach the socket, which
  // closes the connection at once.
  std::thread answer([&] {
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, 60'000) == 1) ::close(::accept(listener.get(), nullptr, nullptr));
  });
  const AgentRun good = Agent({"-D", lvUri});
  answer.join();
  EXPECT_EQ(good.result.status, 2);
  EXPECT_NE(good.log.find("[ERROR] getVMs: Received error connecting to Libvirt: "), std::string::npos) << good.log;

  WriteFile(client_.certPath, "not a certificate\n");
  const AgentRun bad = Agent({"-D", lvUri});
  EXPECT_EQ(bad.result.status, 2);
  // The log file holds both runs; the second one's records follow the first's.
  ASSERT_EQ(bad.log.rfind(good.log, 0), 0u);
  const std::string badLog = bad.log.substr(good.log.size());
  EXPECT_NE(badLog.find("[ERROR] main: Received error creating TLS config: "), std::string::npos) << badLog;
  EXPECT_EQ(badLog.find("getVMs"), std::string::npos) << badLog;
  // The agent has ended: a connection it made would be waiting to be accepted.
  pollfd p{listener.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the agent connected to libvirt";
}

TEST_F(RunTest, LibvirtFailureIsFatal) {
  const AgentRun run = Agent({"-D", "-ltest:///nonexistent/node.xml"});
  EXPECT_EQ(run.result.status, 2);
  EXPECT_NE(run.log.find("[ERROR] getVMs: Received error connecting to Libvirt: virError(Code="), std::string::npos)
      << run.log;
  EXPECT_NE(run.log.find("[ERROR] main: Received error when fetching VM list: virError(Code="), std::string::npos);
}

TEST_F(RunTest, DeliversToTheCollectorExactlyWhatDumpPrints) {
  const std::string uri = StartCollector(pki_.Root());
  // A fixed hypervisor name: the host name libvirt finds may go through DNS.
  const AgentRun dump = Agent({"-D", "-ltest:///default", "-nhv-one", "-u", uri});
  ASSERT_EQ(dump.result.status, 0) << dump.result.err;
  const AgentRun run = Agent({"-d", "-ltest:///default", "-nhv-one", "-u", uri});
  ASSERT_EQ(run.result.status, 0) << run.result.err << run.log << collector_->Err();
  const auto reports = StoredReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0] + "\n", dump.result.out);
  EXPECT_NE(run.log.find("[DEBUG] main: Sending " + std::to_string(reports[0].size()) + " bytes to '" + uri + "'."),
            std::string::npos)
      << run.log;
  EXPECT_NE(run.log.find("[DEBUG] main: Sent " + std::to_string(reports[0].size()) + " bytes."), std::string::npos);
  static const std::regex finished(
      R"(\[DEBUG\] main: Finished at \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{1,9})? \+0000 UTC\.\n)");
  EXPECT_TRUE(std::regex_search(run.log, finished)) << run.log;
}

TEST_F(RunTest, ReportRefusedByTheCollectorIsAFailure) {
  // The collector trusts another CA, so it refuses the agent's certificate.
  std::filesystem::create_directory(dir_.File("other"));
  Pki other(dir_.File("other"), "other-root");
  const std::string uri = StartCollector(other.Root());
  const AgentRun run = Agent({"-ltest:///default", "-u", uri});
  EXPECT_EQ(run.result.status, 2) << run.log;
  EXPECT_TRUE(StoredReports().empty());
}

TEST_F(RunTest, UntrustedCollectorIsRefusedBeforeAnyFrame) {
  const std::string uri = StartCollector(pki_.Root());
  // Trust only a CA that did not issue the collector's certificate.
  std::filesystem::create_directory(dir_.File("other"));
  Pki other(dir_.File("other"), "other-root");
  WriteFile(dir_.File("client.json"), ClientJson(client_.certPath, client_.keyPath, other.Root().certPath));
  const AgentRun run = Agent({"-ltest:///default", "-u", uri});
  EXPECT_EQ(run.result.status, 2);
  EXPECT_NE(run.log.find("[ERROR] main: Received error connecting to server: "), std::string::npos) << run.log;
  EXPECT_TRUE(StoredReports().empty());
}

}  // namespace
}  // namespace quorl::test
