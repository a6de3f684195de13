/*
 * Pins down how the agent's argument record is checked, defaulted and printed. The fixture tests
 * start from a record that passes, change it through an edit function and compare the outcome of
 * ValidateArgs with exact message text, so wording and order of the messages are both fixed here.
 * One test runs the start-up order of parse, fill defaults, then validate. The remaining tests
 * cover the default server URI and the nested, escaped dump, which also serves as failure output
 * above.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "agent/args.hpp"
#include "support/test_support.hpp"

namespace quorl::agent {
namespace {

// Builds one expected message, without a line feed at its end; callers put "\n" between messages
// themselves. For kLvUriPath, "LvUri" and "uri" it ends in "for 'LvUri' failed on the 'uri' tag".
std::string Line(const std::string& path, const std::string& field, const std::string& tag) {
  return "Key: '" + path + "' Error:Field validation for '" + field + "' failed on the '" + tag + "' tag";
}

// The paths follow the nesting of the records, as the dump test below also shows it: TlsConfig
// lies two levels down, SrvUri one, and LvUri directly in Args.
const std::string kTlsConfigPath = "Args.CommonAgentArgs.CommonArgs.TlsConfig";
const std::string kSrvUriPath = "Args.CommonAgentArgs.SrvUri";
const std::string kLvUriPath = "Args.LvUri";

class ValidateArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteFile(dir_.File("tls.yaml"), "x: 1\n");
    // The link gives the passing cases a configuration path that reaches a regular file only
    // through a symlink. A failure here is fatal, so the test body does not run without it.
    ASSERT_EQ(::symlink(dir_.File("tls.yaml").c_str(), dir_.File("link.yaml").c_str()), 0);
  }

  // A record that passes, changed by `edit`.
  Args Valid(const std::function<void(Args&)>& edit = {}) const {
    Args a;
    a.TlsConfig = dir_.File("tls.yaml");
    a.SrvUri = DefaultServerUri();
    // The edit runs last so that it can overwrite the values set above. An empty function means
    // the record stays as it is; calling it would throw.
    if (edit) edit(a);
    return a;
  }

  test::ScopedTempDir dir_;
};

TEST_F(ValidateArgsTest, PassingRecords) {
  // These cases mark how loose the URI check is: "h:1234" passes because it reads as scheme "h"
  // with an opaque part, and a path alone is enough. NbName takes any text, even a control
  // character.
  const std::function<void(Args&)> edits[] = {
      {},
      [&](Args& a) { a.TlsConfig = dir_.File("link.yaml"); },
      [](Args& a) { a.SrvUri = ""; },
      [](Args& a) { a.SrvUri = "h:1234"; },
      [](Args& a) { a.SrvUri = "tcp://[::1]:44333"; },
      [](Args& a) { a.SrvUri = "/only/a/path"; },
      [](Args& a) { a.LvUri = ""; },
      [](Args& a) { a.LvUri = "qemu:///system"; },
      [](Args& a) { a.LvUri = "qemu+ssh://root@kvm.example.org:22/system?keyfile=/k#frag"; },
      [](Args& a) { a.NbName = ""; },
      [](Args& a) { a.NbName = "any text at all \x01"; },
  };
  for (const auto& edit : edits) {
    const Args a = Valid(edit);
    const Status s = ValidateArgs(a);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a successful status.
    EXPECT_TRUE(s.ok()) << DumpArgs(a) << "\n" << s.error().Text();
  }
}

TEST_F(ValidateArgsTest, OneFailingField) {
  struct Case {
    std::function<void(Args&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {[](Args& a) { a.TlsConfig = ""; }, Line(kTlsConfigPath, "TlsConfig", "required")},
      {[&](Args& a) { a.TlsConfig = dir_.Path(); }, Line(kTlsConfigPath, "TlsConfig", "file")},
      {[&](Args& a) { a.TlsConfig = dir_.File("missing.yaml"); }, Line(kTlsConfigPath, "TlsConfig", "file")},
      // The path is taken as written: no home-directory expansion.
      {[](Args& a) { a.TlsConfig = "~/tls.yaml"; }, Line(kTlsConfigPath, "TlsConfig", "file")},
      {[](Args& a) { a.SrvUri = "quorl-collector"; }, Line(kSrvUriPath, "SrvUri", "uri")},
      {[](Args& a) { a.SrvUri = "10.0.0.1:44333"; }, Line(kSrvUriPath, "SrvUri", "uri")},
      {[](Args& a) { a.SrvUri = "#only-a-fragment"; }, Line(kSrvUriPath, "SrvUri", "uri")},
      {[](Args& a) { a.LvUri = "qemu"; }, Line(kLvUriPath, "LvUri", "uri")},
      {[](Args& a) { a.LvUri = "qemu:///sys\ttem"; }, Line(kLvUriPath, "LvUri", "uri")},
      {[](Args& a) { a.LvUri = "qemu://h:x/system"; }, Line(kLvUriPath, "LvUri", "uri")},
  };
  for (const auto& c : cases) {
    const Args a = Valid(c.edit);
    const Status s = ValidateArgs(a);
    ASSERT_FALSE(s.ok()) << DumpArgs(a);
    EXPECT_EQ(s.error().Text(), c.want);
  }
}

TEST_F(ValidateArgsTest, SeveralFailingFieldsInFieldOrder) {
  Args a;
  // The fields are set in the reverse of the expected order, and TlsConfig is left empty, so the
  // order of the messages cannot come from the order of assignment.
  a.LvUri = "qemu";
  a.SrvUri = "quorl-collector";
  const Status s = ValidateArgs(a);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), Line(kTlsConfigPath, "TlsConfig", "required") + "\n" +
                                  Line(kSrvUriPath, "SrvUri", "uri") + "\n" + Line(kLvUriPath, "LvUri", "uri"));
}

TEST_F(ValidateArgsTest, NoOptionsFailsOnTheMissingConfiguration) {
  Args a;
  ASSERT_FALSE(ParseArgs(a, {}, EnvLookup{}, "quorl_agent", 80).has_value());
  // Without options SrvUri is empty and gets its default here, which leaves TlsConfig as the one
  // field to complain about.
  FillDefaults(a);
  const Status s = ValidateArgs(a);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), Line(kTlsConfigPath, "TlsConfig", "required"));
}

TEST(FillDefaults, GivesOnlyAnEmptyServerUriItsDefault) {
  Args empty;
  // An empty LvUri is present, unlike an absent one, and must stay so after the defaults are
  // filled in.
  empty.LvUri = "";
  FillDefaults(empty);
  EXPECT_EQ(empty.SrvUri, DefaultServerUri());
  EXPECT_EQ(empty.TlsConfig, "");
  EXPECT_EQ(empty.NbName, std::nullopt);
  EXPECT_EQ(empty.LvUri, "");
  EXPECT_FALSE(empty.DoDebug);

  Args given;
  given.SrvUri = "tcp://other:1";
  FillDefaults(given);
  EXPECT_EQ(given.SrvUri, "tcp://other:1");
}

TEST(DefaultServerUri, TcpToTheCollectorOnPort44333) {
  const std::string uri = DefaultServerUri();
  EXPECT_EQ(uri.rfind("tcp://", 0), 0U);
  EXPECT_EQ(uri.substr(uri.size() - 6), ":44333");
  // Being longer than the same text without a host proves that the host is not empty.
  EXPECT_GT(uri.size(), std::string("tcp://:44333").size());
}

TEST(DumpArgs, ShowsEveryFieldNested) {
  Args a;
  a.DoDebug = true;
  a.TlsConfig = "/etc/quorl/tls.yaml";
  a.SrvUri = "tcp://h:1";
  a.LvUri = "";
  EXPECT_EQ(DumpArgs(a),
            "Args {\n"
            "  CommonAgentArgs {\n"
            "    CommonArgs {\n"
            "      Version (bool): false\n"
            "      DetailVersion (bool): false\n"
            "      DoDebug (bool): true\n"
            "      TlsConfig (string): \"/etc/quorl/tls.yaml\"\n"
            "    }\n"
            "    OnlyDump (bool): false\n"
            "    SrvUri (string): \"tcp://h:1\"\n"
            "    NbName (optional string): absent\n"
            "  }\n"
            "  LvUri (optional string): present, \"\"\n"
            "}");
}

// Values that would break a log line are escaped.
TEST(DumpArgs, EscapesControlCharactersAndQuotes) {
  Args a;
  a.NbName = "a\"b\\c\nd\x01";
  const std::string dump = DumpArgs(a);
  // The line feed must appear as the two characters \n and the byte 0x01 as the four characters
  // \x01.
  EXPECT_NE(dump.find("NbName (optional string): present, \"a\\\"b\\\\c\\nd\\x01\""), std::string::npos) << dump;
}

}  // namespace
}  // namespace quorl::agent
