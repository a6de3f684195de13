// Transient domains on a real libvirt daemon: the test defines and starts one
// domain, creates two transient ones, one with a title and a description and
// one without, and collects.

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "inventory/collect.hpp"
#include "inventory/inventory_fixture.hpp"
#include "inventory/json.hpp"
#include "inventory/libvirtd_daemon.hpp"
#include "support/test_support.hpp"

namespace quorl::inventory {
namespace {

using quorl::test::Daemon;
using quorl::test::kLibvirtd;
using quorl::test::kUnshare;

// Each unique_ptr calls its deleter only for a non-null pointer, so a failed open or create needs
// no cleanup. Freeing a virDomainPtr releases the handle and leaves the domain itself running. In
// the test the connection is declared before the domains, so it is destroyed after them.
struct ConnClose {
  void operator()(virConnectPtr c) const { virConnectClose(c); }
};
struct DomFree {
  void operator()(virDomainPtr d) const { virDomainFree(d); }
};
using Conn = std::unique_ptr<virConnect, ConnClose>;
using Dom = std::unique_ptr<virDomain, DomFree>;

// Both arguments go into the XML unescaped, so callers must pass markup that is already escaped:
// "Kept &amp; shown" is read by libvirt as "Kept & shown".
std::string DomainXml(const std::string& name, const std::string& extra) {
  return "<domain type='test'><name>" + name + "</name>" + extra +
         "<memory>8192</memory><os><type>hvm</type></os></domain>";
}

TEST(Libvirtd, TransientDomainIsReportedWithItsLiveTitleAndDescription) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (::access(kLibvirtd, X_OK) != 0 || ::access(kUnshare, X_OK) != 0) GTEST_SKIP() << "libvirtd or unshare missing";
  test::InitLibvirtOnce();
  quorl::test::ScopedTempDir dir;
  Daemon daemon(dir);
  ASSERT_TRUE(daemon.WaitReady()) << quorl::test::ReadFile(dir.File("libvirtd.log"));

  // The daemon's test driver keeps its domains only while a client holds a
  // connection, so this one stays open during the collection.
  const Conn conn(virConnectOpen(daemon.Uri().c_str()));
  ASSERT_NE(conn, nullptr) << virGetLastErrorMessage();
  // Defining only stores the configuration; the domain stays inactive until virDomainCreate below
  // starts it.
  const Dom persistent(virDomainDefineXML(
      conn.get(), DomainXml("persist1", "<title>Kept &amp; shown</title><description>on disk</description>").c_str()));
  ASSERT_NE(persistent, nullptr) << virGetLastErrorMessage();
  ASSERT_EQ(virDomainCreate(persistent.get()), 0) << virGetLastErrorMessage();
  // virDomainCreateXML starts a domain without storing a definition, which is what makes it
  // transient.
  const Dom transient(virDomainCreateXML(
      conn.get(), DomainXml("transient1", "<title>Live &lt;only&gt;</title><description>in memory</description>").c_str(),
      0));
  ASSERT_NE(transient, nullptr) << virGetLastErrorMessage();
  // The call returns 1 for persistent, 0 for transient and -1 on error, so comparing with 0 also
  // rules out a failed query.
  ASSERT_EQ(virDomainIsPersistent(transient.get()), 0);
  const Dom bare(virDomainCreateXML(conn.get(), DomainXml("transient2", "").c_str(), 0));
  ASSERT_NE(bare, nullptr) << virGetLastErrorMessage();

  // What a transient domain answers when asked for its persistent title.
  char* title = virDomainGetMetadata(transient.get(), VIR_DOMAIN_METADATA_TITLE, nullptr, VIR_DOMAIN_AFFECT_CONFIG);
  EXPECT_EQ(title, nullptr);
  std::free(title);
  // The error must be read before the reset below and before another libvirt call on this thread
  // can replace it.
  EXPECT_EQ(virGetLastErrorCode(), kErrOperationInvalid);
  virResetLastError();

  quorl::test::CaptureLogger logger;
  const auto found = getVMs(daemon.Uri(), std::string("hv"), "1.0.0", logger);
  ASSERT_TRUE(found.ok()) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  const auto& vms = *(*found)->VMs;
  // These checks are fatal because at() below throws for a missing key.
  ASSERT_EQ(vms.count("persist1"), 1u);
  ASSERT_EQ(vms.count("transient1"), 1u);
  ASSERT_EQ(vms.count("transient2"), 1u);
  EXPECT_EQ(vms.at("persist1").Title, "Kept & shown");
  EXPECT_EQ(vms.at("persist1").Desc, "on disk");
  EXPECT_EQ(vms.at("transient1").Title, "Live <only>");
  EXPECT_EQ(vms.at("transient1").Desc, "in memory");
  EXPECT_TRUE(vms.at("transient1").RuntimeId);
  // Without a title element the field must be unset, which the JSON further down shows as null.
  EXPECT_FALSE(vms.at("transient2").Title);
  EXPECT_FALSE(vms.at("transient2").Desc);
  // A transient domain's lack of a stored configuration is normal, so collecting it must log
  // nothing above debug level.
  for (const auto& e : logger.Entries()) EXPECT_EQ(e.level, log::Level::Debug) << e.message;

  const std::string doc = EncodeJson(*found);
  EXPECT_NE(doc.find(R"("transient1":{"name":"transient1","title":"Live \u003conly\u003e","uuid":")"),
            std::string::npos)
      << doc;
  // The search starts at the domain's own key, so an earlier entry cannot satisfy it. If the key
  // is missing, the inner find yields npos and the outer one fails too.
  EXPECT_NE(doc.find(R"(,"desc":"in memory","dom_spec":")", doc.find(R"("transient1":)")), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("transient2":{"name":"transient2","title":null,"uuid":")"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"(,"desc":null,"dom_spec":")", doc.find(R"("transient2":)")), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("persist1":{"name":"persist1","title":"Kept \u0026 shown","uuid":")"), std::string::npos);

  // The built agent's dump says the same.
  const auto dump = quorl::test::RunAgentDump(dir, daemon.Uri());
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(dump.out.find(R"("transient1":{"name":"transient1","title":"Live \u003conly\u003e","uuid":")"),
            std::string::npos)
      << dump.out;
  EXPECT_NE(dump.out.find(R"("transient2":{"name":"transient2","title":null,"uuid":")"), std::string::npos);
  EXPECT_NE(dump.out.find(R"("persist1":{"name":"persist1","title":"Kept \u0026 shown","uuid":")"),
            std::string::npos);
}

}  // namespace
}  // namespace quorl::inventory
