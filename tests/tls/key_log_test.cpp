// The key log named by SSLKEYLOGFILE, when something other than the agent's own
// regular file stands at its path: the settings come back with an error that
// names the path, and whatever the path leads to is left as it was.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/uri.hpp"
#include "support/pki.hpp"
#include "support/test_support.hpp"
#include "tls/settings.hpp"

namespace quorl::tls {
namespace {

using test::ReadFile;
using test::ScopedTempDir;
using test::WriteFile;

class KeyLogTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("SSLKEYLOGFILE"); }

  TlsConfigResult buildWithKeyLog(const std::string& path) {
    ::setenv("SSLKEYLOGFILE", path.c_str(), 1);
    TlsClient config;
    config.Certs = std::vector<std::optional<TlsCertPair>>{TlsCertPair{client_.certPath, client_.keyPath}};
    config.CACerts = std::vector<std::string>{pki_.Root().certPath};
    auto uri = ParseUri("tcp://localhost:44333");
    if (!uri) throw std::runtime_error(uri.error().Text());
    return ToTlsConfig(config, *uri);
  }

  ScopedTempDir dir_;
  test::Pki pki_{dir_.Path()};
  test::Identity client_ = pki_.Client("client");
};

TEST_F(KeyLogTest, RefusesWhatIsNotTheAgentsOwnRegularFile) {
  const std::string target = dir_.File("root-owned");
  WriteFile(target, "root's own file\n");
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
    std::string error;
  } cases[] = {
      {"link", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); },
       "is a symbolic link"},
      {"dangling", [&](const std::string& p) { ASSERT_EQ(::symlink(dir_.File("new").c_str(), p.c_str()), 0); },
       "is a symbolic link"},
      // Without a reader, a blocking open of this FIFO for writing would never return.
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"theirs",
       [&](const std::string& p) {
         WriteFile(p, "theirs\n");
         ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
         ASSERT_EQ(::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
       },
       "owned by uid " + std::to_string(nobody->pw_uid) + ", not by the agent's uid " + std::to_string(::geteuid())},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.File(c.name + ".keys");
    c.plant(path);
    const TlsConfigResult result = buildWithKeyLog(path);
    ASSERT_FALSE(result.status.ok()) << c.name;
    EXPECT_EQ(result.status.error().Text(), "open " + path + ": " + c.error);
    ASSERT_TRUE(result.settings.has_value()) << c.name;
    EXPECT_FALSE(result.settings->KeyLogActive()) << c.name;
  }
  EXPECT_EQ(ReadFile(target), "root's own file\n");
  EXPECT_NE(::access(dir_.File("new").c_str(), F_OK), 0);
  EXPECT_EQ(ReadFile(dir_.File("theirs.keys")), "theirs\n");
}

}  // namespace
}  // namespace quorl::tls
