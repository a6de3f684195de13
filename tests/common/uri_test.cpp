/*
 * Runs tables of URI texts through ParseUri, the accessors of the Uri it returns and IsValidUri,
 * and compares the results with the values in each row. A parse is checked with ok() before its
 * parts or its error are read. In the rows that parse, the scheme comes back in lower case, while
 * the host keeps its case, port, brackets and percent escapes. IsValidUri is stricter than
 * ParseUri about relative text and looser about escapes after the first "#".
 */
#include "common/uri.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorl {
namespace {

// The components expected from one text. The "-" marker separates a missing part from an empty
// one: "/p?q#" has an empty fragment, "/p?q" would have none. The query has no marker, so these
// rows cannot tell a bare "?" from no query.
struct Parts {
  std::string text;
  std::string scheme;
  std::string opaque;
  bool hasAuthority;
  std::string userinfo;  // "-" when there is none
  std::string host;
  std::string path;
  std::string query;
  std::string fragment;  // "-" when there is none
};

TEST(ParseUri, Components) {
  const Parts cases[] = {
      {"", "", "", false, "-", "", "", "", "-"},
      {"tcp://h:1", "tcp", "", true, "-", "h:1", "", "", "-"},
      {"HTTPS://Example.ORG/a/b", "https", "", true, "-", "Example.ORG", "/a/b", "", "-"},
      {"qemu+ssh://root@kvm:22/system?keyfile=/k&x=%41#top", "qemu+ssh", "", true, "root", "kvm:22", "/system",
       "keyfile=/k&x=%41", "top"},
      {"qemu:///system", "qemu", "", true, "-", "", "/system", "", "-"},
      {"test:///default", "test", "", true, "-", "", "/default", "", "-"},
      {"//h:1234", "", "", true, "-", "h:1234", "", "", "-"},
      {"///abs", "", "", false, "-", "", "///abs", "", "-"},
      {"h:1234", "h", "1234", false, "-", "", "", "", "-"},
      {"mailto:a@b?subject=x", "mailto", "a@b", false, "-", "", "", "subject=x", "-"},
      {"a.b-c+d:rest", "a.b-c+d", "rest", false, "-", "", "", "", "-"},
      {"quorl-collector", "", "", false, "-", "", "quorl-collector", "", "-"},
      {"dir/file:x", "", "", false, "-", "", "dir/file:x", "", "-"},
      {"1abc/x:y", "", "", false, "-", "", "1abc/x:y", "", "-"},
      {"/p?q#", "", "", false, "-", "", "/p", "q", ""},
      {"tcp://u:p%20w@[::1]:9/x", "tcp", "", true, "u:p%20w", "[::1]:9", "/x", "", "-"},
      {"tcp://[fe80::1%25eth0]", "tcp", "", true, "-", "[fe80::1%25eth0]", "", "", "-"},
      {"tcp://a@b@c", "tcp", "", true, "a@b", "c", "", "", "-"},
      {"tcp://h%C3%A9:5", "tcp", "", true, "-", "h%C3%A9:5", "", "", "-"},
      {"tcp://h:", "tcp", "", true, "-", "h:", "", "", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto uri = ParseUri(c.text);
    ASSERT_TRUE(uri.ok()) << uri.error().Text();
    EXPECT_EQ(uri->scheme, c.scheme);
    EXPECT_EQ(uri->opaque, c.opaque);
    EXPECT_EQ(uri->hasAuthority, c.hasAuthority);
    EXPECT_EQ(uri->hasUserinfo ? uri->userinfo : "-", c.userinfo);
    EXPECT_EQ(uri->host, c.host);
    EXPECT_EQ(uri->path, c.path);
    EXPECT_EQ(uri->rawQuery, c.query);
    EXPECT_EQ(uri->hasFragment ? uri->fragment : "-", c.fragment);
  }
}

TEST(ParseUri, WritesBackWhatItRead) {
  for (const char* text : {"tcp://h:1", "qemu+ssh://root@kvm:22/system?k=/v#top", "qemu:///system", "//h:1/p",
                           "h:1234", "/p?q#f", "rel/path", "tcp://[::1]:9/x#", "mailto:a@b"}) {
    const auto uri = ParseUri(text);
    ASSERT_TRUE(uri.ok()) << text;
    EXPECT_EQ(uri->String(), text);
  }
}

TEST(ParseUri, Failures) {
  // The message quotes the input with control bytes escaped, so a DEL byte appears as the four
  // characters \x7f. The NUL row gives its length, 7 characters plus the NUL, since a plain C
  // string would end before it.
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.1:44333", "parse \"10.0.0.1:44333\": first path segment in URI cannot contain colon"},
      {"a_b:c", "parse \"a_b:c\": first path segment in URI cannot contain colon"},
      {"1abc:x/y", "parse \"1abc:x/y\": first path segment in URI cannot contain colon"},
      {":x", "parse \":x\": missing protocol scheme"},
      {"tcp://h:12a", "parse \"tcp://h:12a\": invalid port \":12a\" after host"},
      {"tcp://h:-1", "parse \"tcp://h:-1\": invalid port \":-1\" after host"},
      {"tcp://[::1]x", "parse \"tcp://[::1]x\": invalid port \"x\" after host"},
      {"tcp://[::1", "parse \"tcp://[::1\": missing ']' in host"},
      {"tcp://[]:1", "parse \"tcp://[]:1\": empty IP literal in host"},
      {"tcp://[::g]", "parse \"tcp://[::g]\": invalid character \"g\" in host name"},
      {"tcp://::1", "parse \"tcp://::1\": invalid character \":\" in host name"},
      {"tcp://a b", "parse \"tcp://a b\": invalid character \" \" in host name"},
      {"tcp://a]b", "parse \"tcp://a]b\": invalid character \"]\" in host name"},
      {"tcp://u{@h", "parse \"tcp://u{@h\": invalid userinfo"},
      {"tcp://h%zz", "parse \"tcp://h%zz\": invalid URI escape \"%zz\""},
      {"tcp://h/%", "parse \"tcp://h/%\": invalid URI escape \"%\""},
      {"/a%4", "parse \"/a%4\": invalid URI escape \"%4\""},
      {"/a#%g1", "parse \"/a#%g1\": invalid URI escape \"%g1\""},
      {"tcp://h\x7f", "parse \"tcp://h\\x7f\": invalid control character in URI"},
      {std::string("tcp://h\0", 8), "parse \"tcp://h\\x00\": invalid control character in URI"},
      {"/a#\r", "parse \"/a#\\r\": invalid control character in URI"},
  };
  for (const auto& [text, want] : cases) {
    const auto uri = ParseUri(text);
    ASSERT_FALSE(uri.ok()) << text;
    EXPECT_EQ(uri.error().Text(), want);
  }
}

TEST(Uri, HostnameAndPort) {
  const struct {
    const char* text;
    const char* hostname;
    const char* port;
  } cases[] = {
      {"tcp://h:1", "h", "1"},      {"tcp://h", "h", ""},          {"tcp://h:", "h", ""},
      {"tcp://[::1]", "::1", ""},   {"tcp://[::1]:80", "::1", "80"}, {"tcp://:44333", "", "44333"},
      {"h:1234", "", ""},           {"tcp://u@h:2/p", "h", "2"},
  };
  for (const auto& c : cases) {
    const auto uri = ParseUri(c.text);
    ASSERT_TRUE(uri.ok()) << c.text;
    EXPECT_EQ(uri->Hostname(), c.hostname) << c.text;
    EXPECT_EQ(uri->Port(), c.port) << c.text;
  }
}

// The "uri" validation rule: a scheme, or an absolute path, before any "#".
TEST(IsValidUri, RequestTargets) {
  // Escapes after the "#" are not checked here, though ParseUri refuses "/a#%g1".
  for (const char* good : {"qemu:///system", "test:///default", "tcp://h:44333", "h://:44333", "h:1234",
                           "tcp://[::1]:1", "/abs/path", "/p?q", "mailto:x", "qemu+ssh://u@h/system#frag",
                           "/p#bad%escape-after-the-fragment-mark", "//not/a/host"}) {
    EXPECT_TRUE(IsValidUri(good)) << good;
  }
  // "quorl-collector" and "rel/path" parse, yet fail here for want of a scheme or a leading slash.
  // A control character is refused even after the "#".
  for (const char* bad : {"", "#frag", "qemu", "quorl-collector", "rel/path", "10.0.0.1:44333", ":x",
                          "tcp://h:x", "tcp://a b", "/a%zz", "tcp://h/\t", "/p#\x01", "tcp://[::1"}) {
    EXPECT_FALSE(IsValidUri(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorl
