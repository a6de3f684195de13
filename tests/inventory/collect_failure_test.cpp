// Failure paths of the collection, driven through the libvirt seam: each libvirt
// call failing with a chosen code on a chosen domain of a real test-driver node.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "inventory/collect.hpp"
#include "inventory/faulty_libvirt.hpp"
#include "inventory/inventory_fixture.hpp"
#include "inventory/json.hpp"
#include "support/test_support.hpp"

namespace quorl::inventory {
namespace {

using quorl::test::CaptureLogger;
using test::Call;
using test::FaultyLibvirt;
using test::InjectedError;

// Each test sets up a FaultyLibvirt, runs one collection of node.xml and checks the returned error
// or report, mostly together with the log entries and the seam's record of released handles. Tests
// with one scenario use the fixture's own `api` and logger through Collect(). Tests that loop over
// a table build a new seam and logger for each row, because injected failures, releases and
// entries pile up in them. Failures have to be set before the collection starts, since its threads
// read them without a lock. Expected texts come from InjectedError, the function the seam answers
// with.
constexpr int kInternalError = 1;  // VIR_ERR_INTERNAL_ERROR

// gtest builds a new fixture object for each test, so neither the failures set on `api` nor its
// recorded releases carry over from one test to the next.
class CollectFailureTest : public test::CollectFixture {
 protected:
  // The node's collection through the seam.
  Result<std::optional<VmList>> Collect() { return CollectFixture::Collect(test::NodeUri("node.xml"), "hv", &api); }

  // Every domain handle released once, then the connection closed once.
  void ExpectReleasedInOrder(std::size_t domains) const {
    // For 4 domains this gives free, free, free, free, close. Comparing the whole list catches a
    // handle that is released twice or not at all, and a connection closed while a domain handle
    // is still held.
    std::vector<std::string> expected(domains, "free");
    expected.push_back("close");
    EXPECT_EQ(api.Releases(), expected);
  }

  FaultyLibvirt api;
};

// Each row fails one read of alpha alone; the other domains are read normally, and still the whole
// result must be an error. In the kErrOperationInvalid rows the persistence query answers that
// alpha is persistent, so the error of the configuration read stands and no live read is tried.
TEST_F(CollectFailureTest, OneFailingCallFailsTheCollection) {
  struct Case {
    Call call;
    int code;
    std::string message;  // before the error text
  };
  // The first message quotes no domain, since the name is the very thing that could not be read.
  // The failure still finds alpha, because the seam looks names up in the real libvirt, past its
  // own injected failures.
  const Case cases[] = {
      {Call::Name, kInternalError, "getVMs: Received error fetching VM name: "},
      {Call::Title, kInternalError, "getVMs: Received error fetching VM title for VM 'alpha': "},
      {Call::Title, kErrOperationInvalid, "getVMs: Received error fetching VM title for VM 'alpha': "},
      {Call::Uuid, kInternalError, "getVMs: Received error fetching VM UUID for VM 'alpha': "},
      {Call::Desc, kInternalError, "getVMs: Received error fetching VM description for VM 'alpha': "},
      {Call::Desc, kErrOperationInvalid, "getVMs: Received error fetching VM description for VM 'alpha': "},
      {Call::Xml, 9, "getVMs: Received error fetching VM spec for VM 'alpha': "},
  };
  for (const auto& c : cases) {
    FaultyLibvirt faulty;
    CaptureLogger log;
    faulty.Fail(c.call, c.code, "alpha");
    const auto report = test::CollectThrough(faulty, log, test::NodeUri("node.xml"), "hv");
    // InjectedError puts the code into its message, so code 9 reads "injected failure 9" and an
    // error taken from another call would not compare equal.
    const std::string text = InjectedError(c.code).Text();
    // The assertion has to stop the test here, because error() is read next and a successful
    // result has none.
    ASSERT_FALSE(report.ok()) << c.message;
    // One failing domain: its error's text alone, with no separator.
    EXPECT_EQ(report.error().Text(), text);
    std::vector<std::string> errors;
    bool finished = false;
    for (const auto& e : log.Entries()) {
      if (e.level == log::Level::Error) errors.push_back(e.message);
      // "Finished" belongs to the debug entry that ends a successful collection; once seen, the
      // flag stays set for the rest of the loop.
      finished = finished || e.message.find("Finished") != std::string::npos;
    }
    // Comparing with a list of one also rules out a second entry for the same failure and error
    // entries for the healthy domains.
    EXPECT_EQ(errors, std::vector<std::string>{c.message + text});
    EXPECT_FALSE(finished);
    const auto releases = faulty.Releases();
    ASSERT_FALSE(releases.empty());
    EXPECT_EQ(releases.back(), "close");
    // One "close" in all, and that one in last place, means the connection outlives the four
    // domain handles, the failing domain's included.
    EXPECT_EQ(std::count(releases.begin(), releases.end(), "close"), 1);
    EXPECT_EQ(std::count(releases.begin(), releases.end(), "free"), 4);
    // The domains are persistent: none is read from its live definition.
    EXPECT_EQ(faulty.MetadataReads(Call::LiveTitle) + faulty.MetadataReads(Call::LiveDesc), 0) << c.message;
  }
}

// The code decides the outcome: the same two reads fail the collection with kInternalError, but
// with kErrNoDomainMetadata they leave an empty optional. The title of beta shows that the missing
// answer stays with alpha.
TEST_F(CollectFailureTest, MissingMetadataIsNoError) {
  // alpha has both a title and a description; "no metadata" answers hide them.
  api.Fail(Call::Title, kErrNoDomainMetadata, "alpha");
  api.Fail(Call::Desc, kErrNoDomainMetadata, "alpha");
  const auto report = Collect();
  ASSERT_TRUE(report.ok()) << report.error().Text();
  const VM& vm = (*report)->VMs->at("alpha");
  EXPECT_FALSE(vm.Title);
  EXPECT_FALSE(vm.Desc);
  EXPECT_TRUE(Messages(log::Level::Error).empty());
  EXPECT_TRUE(Messages(log::Level::Warning).empty());
  EXPECT_EQ((*report)->VMs->at("beta").Title, "Größe ☃");
  ExpectReleasedInOrder(4);
}

// A transient domain has no persistent configuration: its title and
// description are read from its live definition, which for the test driver's
// alpha holds the texts of the node file. A live definition without them
// leaves them absent, as a configuration without them does.
TEST_F(CollectFailureTest, TransientDomainTakesItsTextsFromTheLiveDefinition) {
  struct Case {
    std::optional<int> liveCode;  // the live reads fail with this code
    std::optional<std::string> title;
    std::optional<std::string> desc;
  };
  const Case cases[] = {
      {std::nullopt, R"(Web <prod> & "quoted" 'single')", "Line one & more\nZürich — 東京 </script>"},
      {kErrNoDomainMetadata, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    FaultyLibvirt faulty;
    CaptureLogger log;
    // Both steps are needed. kErrOperationInvalid makes the collection ask whether alpha is
    // persistent, and MakeTransient turns that answer to false. Without the second step the real
    // driver calls alpha persistent and the collection fails.
    faulty.Fail(Call::Title, kErrOperationInvalid, "alpha");
    faulty.Fail(Call::Desc, kErrOperationInvalid, "alpha");
    faulty.MakeTransient("alpha");
    if (c.liveCode) {
      faulty.Fail(Call::LiveTitle, *c.liveCode, "alpha");
      faulty.Fail(Call::LiveDesc, *c.liveCode, "alpha");
    }
    const auto report = test::CollectThrough(faulty, log, test::NodeUri("node.xml"), "hv");
    ASSERT_TRUE(report.ok()) << report.error().Text();
    const VM& vm = (*report)->VMs->at("alpha");
    EXPECT_EQ(vm.Title, c.title);
    EXPECT_EQ(vm.Desc, c.desc);
    EXPECT_TRUE(vm.DomSpec);
    // Only the transient domain is read live, once for each text.
    EXPECT_EQ(faulty.MetadataReads(Call::LiveTitle), 1);
    EXPECT_EQ(faulty.MetadataReads(Call::LiveDesc), 1);
    EXPECT_EQ((*report)->VMs->at("beta").Title, "Größe ☃");
    // Falling back to the live definition is a normal path, so not even a warning may be logged
    // for it.
    for (const auto& e : log.Entries()) EXPECT_EQ(e.level, log::Level::Debug) << e.message;
  }
}

// Failures that are not the two answers above fail the domain, with the
// message of the read and the error of the call that failed: the
// configuration read when the persistence query fails too, else the live read.
TEST_F(CollectFailureTest, OtherFailuresOfTransientDomainsStillFail) {
  struct Case {
    Call call;
    int metadataCode;
    std::optional<int> persistenceCode;  // the persistence query fails too
    std::optional<int> liveCode;         // the live read fails
    // This is the code of the configuration read or of the live read. The persistence query's own
    // code is not reported: in the second row it fails with kInternalError, yet
    // kErrOperationInvalid is expected.
    int reported;
    std::string message;
  };
  const std::string title = "getVMs: Received error fetching VM title for VM 'alpha': ";
  const std::string desc = "getVMs: Received error fetching VM description for VM 'alpha': ";
  // In the first row the live read would succeed, so the failure shows that kInternalError does
  // not lead to it. In the fourth the live read fails with the very code that started the
  // fallback, which must then count as a plain error.
  const Case cases[] = {
      {Call::Title, kInternalError, std::nullopt, std::nullopt, kInternalError, title},
      {Call::Title, kErrOperationInvalid, kInternalError, std::nullopt, kErrOperationInvalid, title},
      {Call::Title, kErrOperationInvalid, std::nullopt, kInternalError, kInternalError, title},
      {Call::Title, kErrOperationInvalid, std::nullopt, kErrOperationInvalid, kErrOperationInvalid, title},
      {Call::Desc, kErrOperationInvalid, std::nullopt, kInternalError, kInternalError, desc},
  };
  for (const auto& c : cases) {
    FaultyLibvirt faulty;
    CaptureLogger log;
    faulty.Fail(c.call, c.metadataCode, "alpha");
    faulty.MakeTransient("alpha");
    if (c.persistenceCode) faulty.Fail(Call::IsPersistent, *c.persistenceCode, "alpha");
    // The live failure has to match the text under test. A Title row fails LiveTitle only, so the
    // description is still read and exactly one error is logged.
    if (c.liveCode) faulty.Fail(c.call == Call::Title ? Call::LiveTitle : Call::LiveDesc, *c.liveCode, "alpha");
    const auto report = test::CollectThrough(faulty, log, test::NodeUri("node.xml"), "hv");
    ASSERT_FALSE(report.ok()) << c.message;
    EXPECT_EQ(report.error().Text(), InjectedError(c.reported).Text()) << c.message;
    std::vector<std::string> errors;
    for (const auto& e : log.Entries()) {
      if (e.level == log::Level::Error) errors.push_back(e.message);
    }
    EXPECT_EQ(errors, std::vector<std::string>{c.message + InjectedError(c.reported).Text()});
  }
}

// Unlike the reads in the table of the first test, a failed ID costs only the ID: the domain stays
// in the report with its other fields, and the document carries "id":null.
TEST_F(CollectFailureTest, RuntimeIdFailureIsWarningAndNullId) {
  api.Fail(Call::Id, kInternalError, "beta");
  const auto report = Collect();
  ASSERT_TRUE(report.ok()) << report.error().Text();
  const VM& beta = (*report)->VMs->at("beta");
  EXPECT_FALSE(beta.RuntimeId);
  EXPECT_TRUE(beta.DomSpec);
  EXPECT_EQ(Messages(log::Level::Warning),
            std::vector<std::string>{"getVMs: Received error fetching VM Runtime ID for VM 'beta': " +
                                     InjectedError(kInternalError).Text()});
  EXPECT_TRUE(Messages(log::Level::Error).empty());
  const std::string doc = EncodeJson(*report);
  EXPECT_NE(doc.find(R"("beta":{"name":"beta","title":"Größe ☃","uuid":"00000000-0000-0000-0000-0000000000be","id":null,"desc":null,"dom_spec":")"),
            std::string::npos)
      << doc;
  // This UUID belongs to another domain, whose ID 1 shows that the failure stayed with beta.
  EXPECT_NE(doc.find(R"("uuid":"6695eb01-f6a4-8304-79aa-97f2502e193f","id":1,)"), std::string::npos);
}

// The UUID call itself succeeds here, but the last group has 11 digits instead of 12. The failure
// therefore comes from parsing: its text is no libvirt error, and the log says "parsing" where a
// failed call says "fetching".
TEST_F(CollectFailureTest, MalformedUuidText) {
  api.SetUuidText("Zeta", "11111111-2222-3333-4444-55555555555");
  const auto report = Collect();
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().Text(), "invalid UUID format");
  EXPECT_EQ(Messages(log::Level::Error),
            std::vector<std::string>{"getVMs: Received error parsing VM UUID for VM 'Zeta': invalid UUID format"});
}

TEST_F(CollectFailureTest, TwoFailingDomainsInListingOrder) {
  std::vector<std::string> listed;
  {
    // The listing order is asked of the real libvirt, past the seam, so this probe leaves nothing
    // in api.Releases(). `conn` is declared before `domains`, so the handles are destroyed first
    // and the connection after them.
    auto conn = RealLibvirt().Open(test::NodeUri("node.xml"));
    auto domains = RealLibvirt().ListActiveDomains(conn->get());
    for (auto& d : *domains) listed.push_back(*RealLibvirt().DomainName(d.get()));
  }
  api.Fail(Call::Xml, 38, "beta");
  api.Fail(Call::Desc, kInternalError, "Alpha");
  const auto report = Collect();
  ASSERT_FALSE(report.ok());
  const std::string beta = InjectedError(38).Text();
  const std::string alpha = InjectedError(kInternalError).Text();
  // Several threads may collect the domains, so either failure can happen first; only the position
  // in the listing decides the order of the joined texts.
  const bool betaFirst = std::find(listed.begin(), listed.end(), "beta") < std::find(listed.begin(), listed.end(), "Alpha");
  EXPECT_EQ(report.error().Text(), betaFirst ? beta + "\n" + alpha : alpha + "\n" + beta);
  EXPECT_EQ(Messages(log::Level::Error).size(), 2u);
  ExpectReleasedInOrder(4);
}

// Without a domain name the failure matches each of the four domains. Their equal texts are joined
// by newlines and not merged into one.
TEST_F(CollectFailureTest, EveryFailingDomainIsGathered) {
  api.Fail(Call::Xml, kInternalError);
  const auto report = Collect();
  ASSERT_FALSE(report.ok());
  const std::string one = InjectedError(kInternalError).Text();
  EXPECT_EQ(report.error().Text(), one + "\n" + one + "\n" + one + "\n" + one);
  EXPECT_EQ(Messages(log::Level::Error).size(), 4u);
}

// No domain handle exists yet when these three calls are made, but the connection does, so the
// release list is a single "close".
TEST_F(CollectFailureTest, FailureBeforeListingClosesTheConnection) {
  struct Case {
    Call call;
    std::string message;
  };
  const Case cases[] = {
      {Call::Version, "getVMs: Received error getting Libvirt version: "},
      {Call::Hostname, "getVMs: Received error getting Libvirt hostname: "},
      {Call::List, "getVMs: Received error fetching domains: "},
  };
  for (const auto& c : cases) {
    FaultyLibvirt faulty;
    CaptureLogger log;
    faulty.Fail(c.call, kInternalError);
    // The name must be left out: with one given, libvirt is not asked for its hostname and the
    // Hostname row would not fail.
    const auto report = test::CollectThrough(faulty, log, test::NodeUri("node.xml"), std::nullopt);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().Text(), InjectedError(kInternalError).Text());
    EXPECT_EQ(faulty.Releases(), std::vector<std::string>{"close"}) << c.message;
    const auto entries = log.Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().level, log::Level::Error);
    EXPECT_EQ(entries.back().message, c.message + InjectedError(kInternalError).Text());
  }
}

}  // namespace
}  // namespace quorl::inventory
