// libvirt's own log on a host whose name does not resolve: libvirt warns about
// it on every connection, and without the agent's set-up that warning and
// libvirt's banner land on standard error. Each run is the built agent in a
// UTS namespace of its own, so the host's name can be set without touching the
// machine.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/pki.hpp"

#include "e2e/e2e_support.hpp"

namespace quorl::test {
namespace {

// libvirt looks up only a name without a dot, taking any other for fully
// qualified already.
constexpr const char* kHostName = "quorl-unresolvable";

class LibvirtLogTest : public ::testing::Test {
 protected:
  LibvirtLogTest() : pki_(dir_.Path()), client_(pki_.Client("client")) {
    WriteFile(dir_.File("client.json"), ClientJson(client_.certPath, client_.keyPath, pki_.Root().certPath));
  }

  // The agent with `args`, started by a shell that first names the host.
  ProcessResult Run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> argv{"/usr/bin/unshare",
                                  "--uts",
                                  "/bin/sh",
                                  "-c",
                                  R"(hostname "$0" && exec "$@")",
                                  kHostName,
                                  QUORL_AGENT_BIN,
                                  "-c" + dir_.File("client.json")};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::vector<std::string> env = AgentEnv(extraEnv);
    return RunProcess(argv, &env, dir_.Path());
  }

  ScopedTempDir dir_;
  Pki pki_;
  Identity client_;
};

TEST_F(LibvirtLogTest, LibvirtWritesOnStandardErrorOnlyWhenTheOperatorAsksForItsLog) {
  if (RunProcess({"/usr/bin/unshare", "--uts", "/bin/true"}).status != 0) {
    GTEST_SKIP() << "cannot make a UTS namespace here (not root?), so the host name cannot be set";
  }
  // A resolver that answers for the host's own name (nss-myhostname) leaves
  // libvirt nothing to warn about.
  if (RunProcess({"/usr/bin/unshare", "--uts", "/bin/sh", "-c", R"(hostname "$0" && getent ahosts "$0")", kHostName})
          .status == 0) {
    GTEST_SKIP() << "the host's own name resolves here whatever it is, so libvirt has no warning to write";
  }
  const std::string warning = std::string("getaddrinfo failed for '") + kHostName + "'";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool libvirtLog;
  } const cases[] = {
      {"nothing asked", {}, false},
      {"LIBVIRT_LOG_OUTPUTS empty, which libvirt ignores", {"LIBVIRT_LOG_OUTPUTS="}, false},
      {"LIBVIRT_DEBUG empty, which libvirt ignores", {"LIBVIRT_DEBUG="}, false},
      {"LIBVIRT_DEBUG", {"LIBVIRT_DEBUG=3"}, true},
      {"LIBVIRT_LOG_OUTPUTS", {"LIBVIRT_LOG_OUTPUTS=3:stderr"}, true},
      {"LIBVIRT_LOG_FILTERS", {"LIBVIRT_LOG_FILTERS=3:util"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without -n the agent asks libvirt for the host's name, which libvirt
    // tries to resolve.
    const ProcessResult run = Run({"-D", "-ltest:///default"}, c.env);
    ASSERT_EQ(run.status, 0) << run.err;
    // The name was in effect: the agent reports it as the host's FQDN.
    EXPECT_EQ(nlohmann::json::parse(run.out)["hv"]["fqdn"], kHostName);
    if (c.libvirtLog) {
      EXPECT_NE(run.err.find(warning), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, "");
    }
  }

  // A failing run shows the fatal stop's two lines and nothing of libvirt's.
  const ProcessResult failed = Run({"-D", "-lqemu+unix:///system?socket=" + dir_.File("no-daemon.sock")}, {});
  EXPECT_EQ(failed.status, 2);
  const std::vector<std::string> lines = Lines(failed.err);
  ASSERT_EQ(lines.size(), 2u) << failed.err;
  EXPECT_TRUE(HasStdLogPrefix(lines[0])) << lines[0];
  EXPECT_EQ(lines[1].rfind("quorl_agent: fatal: virError(", 0), 0u) << lines[1];
}

}  // namespace
}  // namespace quorl::test
