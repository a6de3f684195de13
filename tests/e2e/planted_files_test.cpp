// Whole runs of the built agent where files it opens are not what they should
// be: a symbolic link planted at the key log or the log file, a FIFO where a
// file is read or written. Every run ends by itself (a FIFO without a peer would
// block a plain open forever), names the path, and writes nothing through a link.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "support/pki.hpp"

namespace quorl::test {
namespace {

const std::vector<std::string> kDump{"-D", "-ltest:///default", "-nhv-one"};

class PlantedFilesTest : public ::testing::Test {
 protected:
  PlantedFilesTest() : pki_(dir_.Path()), client_(pki_.Client("client")) {
    WriteConfig("client.json", client_.certPath);
    std::filesystem::create_directory(dir_.File("run"));
    WriteFile(target_, "root's own file\n");
  }

  void WriteConfig(const std::string& name, const std::string& cert) {
    WriteFile(dir_.File(name), ClientJson(cert, client_.keyPath, pki_.Root().certPath));
  }

  // Runs the agent in the run directory without reading its log file, which may
  // be a FIFO here.
  ProcessResult Run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> argv{QUORL_AGENT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::vector<std::string> env = AgentEnv(extraEnv);
    return RunProcess(argv, &env, dir_.File("run"), 60);
  }

  std::vector<std::string> WithConfig(const std::string& config) {
    std::vector<std::string> args{"-c" + config};
    args.insert(args.end(), kDump.begin(), kDump.end());
    return args;
  }

  ScopedTempDir dir_;
  Pki pki_;
  Identity client_;
  const std::string target_ = dir_.File("target");
};

// Files the agent only reads and the key log it writes: the run stops with
// status 2 and the error names the path.
TEST_F(PlantedFilesTest, TlsFilesThatAreNoRegularFilesStopTheRun) {
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir_.File("keys.log");
  ASSERT_EQ(::symlink(target_.c_str(), link.c_str()), 0);
  WriteConfig("fifo-cert.json", fifo);
  const std::string fifoConfig = dir_.File("fifo-config.json");
  ASSERT_EQ(::mkfifo(fifoConfig.c_str(), 0600), 0);
  const std::string good = dir_.File("client.json");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error;
  } const cases[] = {
      {"key log link", WithConfig(good), {"SSLKEYLOGFILE=" + link}, "open " + link + ": is a symbolic link"},
      {"key log FIFO", WithConfig(good), {"SSLKEYLOGFILE=" + fifo}, "open " + fifo + ": not a regular file"},
      {"certificate FIFO", WithConfig(dir_.File("fifo-cert.json")), {}, "read " + fifo + ": not a regular file"},
      {"configuration FIFO", WithConfig(fifoConfig), {}, "read " + fifoConfig + ": not a regular file"},
  };
  for (const auto& c : cases) {
    const ProcessResult run = Run(c.args, c.env);
    EXPECT_EQ(run.status, 2) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.name;
  }
  EXPECT_EQ(ReadFile(target_), "root's own file\n");
}

// A log file that cannot be the agent's own is an impossible destination: the
// run goes on with its records on standard output, and with a link nothing is
// written to the file it leads to.
TEST_F(PlantedFilesTest, PlantedLogFileSendsTheRecordsToStandardOutput) {
  const std::string logPath = dir_.File("run/quorl_agent.log");
  if (::access("/run/systemd/journal/socket", F_OK) == 0 || ::access("/dev/log", F_OK) == 0) {
    GTEST_SKIP() << "the host's journal or syslog daemon comes before the log file";
  }
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::vector<std::string> args;
  } const cases[] = {
      {"link", [&] { ASSERT_EQ(::symlink(target_.c_str(), logPath.c_str()), 0); }, WithConfig(dir_.File("client.json"))},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(logPath.c_str(), 0600), 0); }, WithConfig(dir_.File("client.json"))},
      {"FIFO, version only", [&] { ASSERT_EQ(::mkfifo(logPath.c_str(), 0600), 0); }, {"-v"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(logPath);
    c.plant();
    std::vector<std::string> args{"-d"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult run = Run(args);
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_NE(run.out.find("QUORL Agent "), std::string::npos) << c.name << ": " << run.out;
    EXPECT_NE(run.out.find("[DEBUG] logger initialized of type stdout"), std::string::npos) << c.name << ": " << run.out;
  }
  EXPECT_EQ(ReadFile(target_), "root's own file\n");
}

}  // namespace
}  // namespace quorl::test
