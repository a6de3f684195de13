#include "agent/server_uri.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agent/args.hpp"

namespace quorl::agent {
namespace {

struct Case {
  std::string given;
  std::string scheme;
  std::string host;  // host part with port
  std::string text;  // the whole URI written back
};

TEST(NormaliseServerUri, CompletesSchemeAndPort) {
  const Case cases[] = {
      {"tcp://h", "tcp", "h:44333", "tcp://h:44333"},
      {"tcp://h:", "tcp", "h:44333", "tcp://h:44333"},
      {"//h:1234", "tcp", "h:1234", "tcp://h:1234"},
      {"//h", "tcp", "h:44333", "tcp://h:44333"},
      {"TCP://H:1", "tcp", "H:1", "tcp://H:1"},
      {"tcp6://host.example:65535", "tcp6", "host.example:65535", "tcp6://host.example:65535"},
      {"tcp://h:00080", "tcp", "h:00080", "tcp://h:00080"},
      // A bare name is a relative path; there is no host to keep.
      {"quorl-collector", "tcp", ":44333", "tcp://:44333"},
      // "h:1234" reads as scheme "h" with opaque "1234".
      {"h:1234", "h", ":44333", "h://:44333"},
      {"tcp:", "tcp", ":44333", "tcp://:44333"},
      // Adding the port drops everything but scheme and host.
      {"tcp://user:pw@h/path?q=1#f", "tcp", "h:44333", "tcp://h:44333"},
      // With a port, every part stays.
      {"tcp://user@h:9/path?q=1#f", "tcp", "h:9", "tcp://user@h:9/path?q=1#f"},
      {"//user@h:9/p", "tcp", "h:9", "tcp://user@h:9/p"},
      // IPv6 literals keep their brackets when the port is added.
      {"tcp://[::1]", "tcp", "[::1]:44333", "tcp://[::1]:44333"},
      {"tcp://[fe80::1%25eth0]", "tcp", "[fe80::1%25eth0]:44333", "tcp://[fe80::1%25eth0]:44333"},
      {"tcp://[2001:db8::7]:1", "tcp", "[2001:db8::7]:1", "tcp://[2001:db8::7]:1"},
      {"tcp://10.0.0.1", "tcp", "10.0.0.1:44333", "tcp://10.0.0.1:44333"},
      // An explicitly empty URI stands for the default collector.
      {"", "tcp", DefaultServerUri().substr(6), DefaultServerUri()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto uri = NormaliseServerUri(c.given);
    ASSERT_TRUE(uri.ok()) << uri.error().Text();
    EXPECT_EQ(uri->scheme, c.scheme);
    EXPECT_EQ(uri->host, c.host);
    EXPECT_EQ(uri->String(), c.text);
    EXPECT_FALSE(uri->Port().empty());
  }
}

TEST(NormaliseServerUri, IPv6HostnameAndPortSplitCleanly) {
  const auto uri = NormaliseServerUri("tcp://[::1]");
  ASSERT_TRUE(uri.ok());
  EXPECT_EQ(uri->Hostname(), "::1");
  EXPECT_EQ(uri->Port(), "44333");
}

TEST(NormaliseServerUri, ParseErrorsNameTheText) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.1:44333", "parse \"10.0.0.1:44333\": first path segment in URI cannot contain colon"},
      {"tcp://h:x", "parse \"tcp://h:x\": invalid port \":x\" after host"},
      {"tcp://h\n", "parse \"tcp://h\\n\": invalid control character in URI"},
      {"tcp://[::1", "parse \"tcp://[::1\": missing ']' in host"},
      {":44333", "parse \":44333\": missing protocol scheme"},
      {"tcp://h/%zz", "parse \"tcp://h/%zz\": invalid URI escape \"%zz\""},
      // Ports the resolver would wrap onto another port, or that name none.
      {"tcp://h:109869", "parse \"tcp://h:109869\": port 109869 is outside the range 1-65535"},
      {"tcp://h:65536", "parse \"tcp://h:65536\": port 65536 is outside the range 1-65535"},
      {"tcp://h:0", "parse \"tcp://h:0\": port 0 is outside the range 1-65535"},
      {"tcp://h:000", "parse \"tcp://h:000\": port 000 is outside the range 1-65535"},
      {"tcp://[::1]:18446744073709551617",
       "parse \"tcp://[::1]:18446744073709551617\": port 18446744073709551617 is outside the range 1-65535"},
  };
  for (const auto& [given, want] : cases) {
    const auto uri = NormaliseServerUri(given);
    ASSERT_FALSE(uri.ok()) << given;
    EXPECT_EQ(uri.error().Text(), want);
  }
}

}  // namespace
}  // namespace quorl::agent
