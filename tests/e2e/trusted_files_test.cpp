// Whole runs of the built agent, as root, against files that root must not
// trust: a configuration, certificate, CA file or key that another user owns or
// can write, and a key that others can read. And the agent's own memory, which
// holds the key: the process cannot be dumped or read by its own user.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <poll.h>
#include <pwd.h>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/peers.hpp"
#include "support/pki.hpp"

#include "e2e/e2e_support.hpp"

namespace quorl::test {
namespace {

using namespace std::chrono_literals;

// The unprivileged user and group the tests give files to.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// How the agent's errors name a file's owner.
std::string OwnerText(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return "uid " + std::to_string(uid) + (pw != nullptr ? " (" + std::string(pw->pw_name) + ")" : "");
}

class TrustedFilesTest : public ::testing::Test {
 protected:
  TrustedFilesTest() : pki_(dir_.Path()), client_(pki_.Client("client")) {
    std::filesystem::create_directory(dir_.File("run"));
  }

  // A directory of its own with a configuration naming a certificate, a key
  // and a CA file, all root's and moded as an operator would install them;
  // with `combined`, the key is in the certificate file and the configuration
  // names no key file.
  struct Files {
    std::string config, cert, key, ca;
  };
  Files MakeFiles(const std::string& name, bool combined) {
    const std::string dir = dir_.File(name);
    std::filesystem::create_directory(dir);
    Files f{dir + "/client.json", dir + "/client.crt", dir + "/client.key", dir + "/ca.crt"};
    WriteFile(f.ca, pki_.Root().certPem);
    if (combined) {
      WriteFile(f.cert, client_.certPem + client_.keyPem);
      ::chmod(f.cert.c_str(), 0600);
      WriteFile(f.config, R"({"certs":[{"cert":")" + f.cert + R"("}],"ca_certs":[")" + f.ca + R"("]})");
      f.key = f.cert;
    } else {
      WriteFile(f.cert, client_.certPem);
      WriteFile(f.key, client_.keyPem);
      ::chmod(f.key.c_str(), 0600);
      WriteFile(f.config, ClientJson(f.cert, f.key, f.ca));
    }
    return f;
  }

  AgentRun Dump(const std::string& config) {
    return RunAgent({"-c" + config, "-D", "-ltest:///default", "-nhv-one"}, dir_.File("run"));
  }

  ScopedTempDir dir_;
  Pki pki_;
  Identity client_;
};

// Each kind of file the agent reads, against each rule. A file only its owner
// can write, and a key only its owner and group can read, are taken.
TEST_F(TrustedFilesTest, FilesThatAnotherUserOwnsOrCanChangeAreRefused) {
  enum class Kind { Config, Certificate, CaFile, Key, CertificateWithKey };
  struct Rule {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    const char* broken;  // null: accepted
  };
  // For the files that hold no secret.
  const Rule publicRules[] = {
      {"another user's", kNobody, 0, 0644, "not owned by root"},
      {"its group can write", 0, kNogroup, 0664, "writable by its group or others"},
      {"others can write", 0, 0, 0646, "writable by its group or others"},
      {"anyone can read", 0, 0, 0644, nullptr},
  };
  // For a key file, and a certificate file holding the key.
  const Rule secretRules[] = {
      {"another user's", kNobody, 0, 0600, "not owned by root"},
      {"its group can write", 0, kNogroup, 0660, "writable by its group or others"},
      {"others can write", 0, 0, 0602, "writable by its group or others"},
      {"others can read", 0, 0, 0644, "a private key readable by others"},
      {"its group may read, as with ssl-cert", 0, kNogroup, 0640, nullptr},
      {"root's alone", 0, 0, 0600, nullptr},
  };
  struct Case {
    const char* name;
    Kind kind;
    std::span<const Rule> rules;
  } const kinds[] = {
      {"configuration", Kind::Config, publicRules},
      {"certificate", Kind::Certificate, publicRules},
      {"CA file", Kind::CaFile, publicRules},
      {"key", Kind::Key, secretRules},
      {"certificate holding the key", Kind::CertificateWithKey, secretRules},
  };
  int n = 0;
  for (const Case& c : kinds) {
    for (const Rule& r : c.rules) {
      SCOPED_TRACE(std::string(c.name) + ", " + r.name);
      const Files f = MakeFiles("case" + std::to_string(++n), c.kind == Kind::CertificateWithKey);
      const std::string target = c.kind == Kind::Config        ? f.config
                                 : c.kind == Kind::Certificate ? f.cert
                                 : c.kind == Kind::CaFile      ? f.ca
                                                               : f.key;
      ASSERT_EQ(::chown(target.c_str(), r.owner, r.group), 0);
      ASSERT_EQ(::chmod(target.c_str(), r.mode), 0);
      const AgentRun run = Dump(f.config);
      if (r.broken == nullptr) {
        EXPECT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_NE(run.result.out.find(R"("hv":{"name":"hv-one")"), std::string::npos) << run.result.out;
        continue;
      }
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(r.mode));
      const std::string error = "read " + target + ": owner " + OwnerText(r.owner) + ", mode " + mode + ": " + r.broken;
      const std::string step = c.kind == Kind::Config ? "creating TLS client" : "creating TLS config";
      EXPECT_EQ(run.result.status, 2);
      EXPECT_EQ(run.result.out, "");
      EXPECT_NE(run.result.err.find("quorl_agent: fatal: " + error + "\n"), std::string::npos) << run.result.err;
      EXPECT_NE(run.log.find("[ERROR] main: Received error " + step + ": " + error + "\n"), std::string::npos)
          << run.log;
    }
  }
}

// Reads /proc/<pid>/environ as user nobody: a process that is not dumpable
// keeps even its own user out.
bool NobodyCanRead(pid_t pid) {
  const ProcessResult read = RunProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                         "/bin/cat", "/proc/" + std::to_string(pid) + "/environ"});
  return read.status == 0;
}

// The owner of the process's /proc files (the directory itself always shows
// the process's user).
uid_t ProcOwner(pid_t pid) {
  struct stat st {};
  EXPECT_EQ(::stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &st), 0);
  return st.st_uid;
}

// The agent, run as nobody with a key of nobody's, waits on a collector that
// never answers: by then it has read its key. A process that is not dumpable
// has its /proc files owned by root, so that its own user cannot read its
// memory, and the kernel writes no core of it. A plain process of the same user, for
// comparison, is open to that user.
TEST_F(TrustedFilesTest, AgentHoldingItsKeyCannotBeDumpedOrReadByItsUser) {
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  // The build may sit where nobody cannot enter (a clone in root's 0700 home),
  // so nobody runs a copy of the agent from this directory.
  const std::string agentBin = dir_.File("quorl_agent");
  std::filesystem::copy_file(QUORL_AGENT_BIN, agentBin);
  ASSERT_EQ(::chmod(agentBin.c_str(), 0755), 0);
  const ProcessResult canRun =
      RunProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", agentBin, "-v"});
  if (canRun.status != 0) {
    GTEST_SKIP() << "the user nobody cannot run the agent from " << agentBin << " (" << canRun.err
                 << "), so its process cannot be looked at";
  }
  ASSERT_EQ(::chown(dir_.File("run").c_str(), kNobody, kNogroup), 0);
  // The key is the agent's user's own: the rule allows that owner as well as root.
  ASSERT_EQ(::chown(client_.keyPath.c_str(), kNobody, kNogroup), 0);
  WriteFile(dir_.File("client.json"), ClientJson(client_.certPath, client_.keyPath, pki_.Root().certPath));
  int port = 0;
  const UniqueFd listener = ListenLoopback(port);  // accepts into the backlog and never speaks

  BackgroundProcess plain({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/cat"},
                          dir_.Path(), "plain");
  BackgroundProcess agent(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/env", "-i", "-C",
       dir_.File("run"), "PATH=/usr/bin:/bin", agentBin, "-c" + dir_.File("client.json"), "-ltest:///default", "-u",
       "tcp://127.0.0.1:" + std::to_string(port)},
      dir_.Path(), "agent");
  // The connection waiting in the backlog says that the agent has built its
  // TLS settings, key included; the echo, that cat runs as nobody. An agent
  // that ends instead (it could not start, or failed) ends the wait at once.
  pollfd p[2] = {{listener.get(), POLLIN, 0}, {agent.EndFd(), POLLIN, 0}};
  ASSERT_GE(::poll(p, 2, 30'000), 1) << "no connection within 30 s: " << agent.Err();
  ASSERT_EQ(p[1].revents, 0) << "the agent ended before it connected: " << agent.Err();
  plain.WriteStdin("running\n");
  ASSERT_TRUE(plain.WaitFor("running", 30s));

  EXPECT_EQ(ProcOwner(plain.Pid()), kNobody);
  EXPECT_TRUE(NobodyCanRead(plain.Pid()));
  EXPECT_EQ(ProcOwner(agent.Pid()), 0u);
  EXPECT_FALSE(NobodyCanRead(agent.Pid()));
  agent.Kill();
  plain.Kill();
}

}  // namespace
}  // namespace quorl::test
