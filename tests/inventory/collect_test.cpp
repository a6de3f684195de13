// The collection against libvirt's real test driver: whole documents, the
// hypervisor record, URI choices and a host with thousands of domains.

#include "inventory/collect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "inventory/fqdn.hpp"
#include "inventory/json.hpp"
#include "inventory/faulty_libvirt.hpp"
#include "inventory/inventory_fixture.hpp"
#include "support/test_support.hpp"

namespace quorl::inventory {
namespace {

using quorl::test::CaptureLogger;
using test::Call;
using test::FaultyLibvirt;

using CollectTest = test::CollectFixture;

// The tests collect from real test-driver nodes and compare the report, its JSON text, the log and
// the threads used with what they expect. Values that differ between hosts, such as the hostname
// that LibvirtHostname returns for a URI that opens, are asked of their source and put into the
// expectations. Where calls, opened URIs, releases or threads matter, a FaultyLibvirt stands
// between the collection and libvirt and forwards what it was not told to change. CollectTest is
// the shared fixture under another name, and its Messages() reads what its Collect() logged.
std::string LibvirtHostname(const std::string& uri) {
  auto conn = RealLibvirt().Open(uri);
  return *RealLibvirt().Hostname(conn->get());
}

TEST_F(CollectTest, WholeDocumentMatchesExpectedFileByteForByte) {
  const std::string uri = test::NodeUri("node.xml");
  const auto report = Collect(uri, std::nullopt);
  ASSERT_TRUE(report.ok()) << report.error().Text();
  ASSERT_TRUE(report->has_value());

  std::string expected = quorl::test::ReadFile(std::string(QUORL_TEST_DATA) + "/inventory/node.expected.json");
  // The hostname, the FQDN and the XML that libvirt generates depend on the machine, so the file
  // holds placeholders for them. For example, {{DOMSPEC_beta}} becomes the Base64 text of beta's
  // XML.
  test::ReplaceAll(expected, "{{HV_NAME}}", LibvirtHostname(uri));
  test::ReplaceAll(expected, "{{FQDN}}", *GetFqdn());
  const auto xml = test::XmlByName(uri);
  ASSERT_EQ(xml.size(), 4u);
  for (const auto& [name, text] : xml) test::ReplaceAll(expected, "{{DOMSPEC_" + name + "}}", test::EncodeBase64(text));

  const std::string doc = EncodeJson(*report);
  EXPECT_EQ(doc, expected);

  // Each dom_spec decodes back to exactly what libvirt returns for the domain.
  const std::regex spec(R"re("name":"([^"]+)","title":.*?"dom_spec":"([A-Za-z0-9+/=]*)")re");
  std::size_t seen = 0;
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), spec); it != std::sregex_iterator(); ++it, ++seen) {
    EXPECT_EQ(test::DecodeBase64((*it)[2]), xml.at((*it)[1])) << (*it)[1];
  }
  // Without this count, a pattern that matched nothing would skip the loop and pass with no
  // dom_spec compared.
  EXPECT_EQ(seen, 4u);

  // Exactly these four entries in this order; none is logged for a single domain.
  const std::vector<std::string> debug = {
      "getVMs: Fetching VMs via Libvirt URI '" + uri + "'.",
      "getVMs: Hypervisor name set to '" + LibvirtHostname(uri) + "'",
      "getVMs: Found 4 VMs.",
      "getVMs: Finished fetching 4 VMs via Libvirt URI '" + uri + "'.",
  };
  EXPECT_EQ(Messages(log::Level::Debug), debug);
  EXPECT_TRUE(Messages(log::Level::Error).empty());
  EXPECT_TRUE(Messages(log::Level::Warning).empty());
}

TEST_F(CollectTest, DefaultTestDomainWithoutTitleOrDescription) {
  const auto report = Collect("test:///default", std::string("hv"));
  ASSERT_TRUE(report.ok()) << report.error().Text();
  ASSERT_TRUE(report->has_value());
  const VM& vm = (*report)->VMs->at("test");
  EXPECT_FALSE(vm.Title);
  EXPECT_FALSE(vm.Desc);
  // Comparing the optional with 1u also fails when it is empty, so no check for a value is needed
  // first.
  EXPECT_EQ(vm.RuntimeId, 1u);
  const std::string doc = EncodeJson(*report);
  EXPECT_NE(doc.find(R"("vms":{"test":{"name":"test","title":null,"uuid":"6695eb01-f6a4-8304-79aa-97f2502e193f","id":1,"desc":null,"dom_spec":")"),
            std::string::npos)
      << doc;
}

// An idle host is a success that holds an empty optional, not a report with an empty list, and it
// is encoded as null. The log ends at "Found 0 VMs.", with no "Finished" entry, and the connection
// is still closed.
TEST_F(CollectTest, NoRunningDomainGivesNoReportAndNoError) {
  FaultyLibvirt api;
  const auto report = Collect(test::NodeUri("empty_node.xml"), std::nullopt, &api);
  ASSERT_TRUE(report.ok()) << report.error().Text();
  EXPECT_FALSE(report->has_value());
  EXPECT_EQ(EncodeJson(*report), "null");
  const auto debug = Messages(log::Level::Debug);
  ASSERT_FALSE(debug.empty());
  EXPECT_EQ(debug.back(), "getVMs: Found 0 VMs.");
  EXPECT_EQ(api.Releases(), std::vector<std::string>{"close"});
}

TEST_F(CollectTest, HypervisorName) {
  const std::string fqdn = *GetFqdn();
  const std::string hostname = LibvirtHostname("test:///default");
  struct Case {
    std::optional<std::string> nbName;
    std::optional<std::string> libvirtHostname;  // replaces libvirt's answer
    std::string name;
    int hostnameCalls;
  };
  // A given name that is not empty wins and saves the hostname call. Otherwise libvirt's hostname
  // is used, and when that is empty too, the FQDN: the last row passes over both empty strings and
  // ends at `fqdn`. Given names and hostnames keep their upper and lower case.
  const Case cases[] = {
      {"nb-01.Example", std::nullopt, "nb-01.Example", 0},
      {std::nullopt, std::nullopt, hostname, 1},
      {std::nullopt, "HyPer.Example.ORG", "HyPer.Example.ORG", 1},
      {std::nullopt, "", fqdn, 1},
      // Given empty, the name settles as when it is not given.
      {"", std::nullopt, hostname, 1},
      {"", "HyPer.Example.ORG", "HyPer.Example.ORG", 1},
      {"", "", fqdn, 1},
  };
  for (const auto& c : cases) {
    FaultyLibvirt api;
    // An empty hostname is an answer of its own: SetHostname("") makes the seam return "", while
    // leaving it unset forwards the call to libvirt.
    if (c.libvirtHostname) api.SetHostname(*c.libvirtHostname);
    const auto report = Collect("test:///default", c.nbName, &api);
    ASSERT_TRUE(report.ok()) << report.error().Text();
    EXPECT_EQ((*report)->HV.Name, c.name);
    EXPECT_EQ((*report)->HV.FQDN, fqdn);
    EXPECT_EQ((*report)->HV.Version, 2u);
    EXPECT_EQ(api.HostnameCalls(), c.hostnameCalls) << c.name;
  }
  for (const char c : fqdn) EXPECT_FALSE(c >= 'A' && c <= 'Z') << fqdn;
}

// The URI chosen from the option and the environment, and what the collection
// then does with it: opens it (a failing open here) and logs it.
TEST_F(CollectTest, ChosenUriIsOpenedAndLogged) {
  struct Case {
    std::optional<std::string> lvUri;
    std::optional<std::string> env;
    std::string uri;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "qemu:///system"},
      {std::nullopt, "test:///default", "qemu:///system"},
      {"qemu+ssh://h/system", "test:///default", "qemu+ssh://h/system"},
      {"", std::nullopt, "qemu:///system"},
      {"", "test:///default", "test:///default"},
      {"", "", ""},  // reaches libvirt as NULL, its own default
  };
  for (const auto& c : cases) {
    const EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
      EXPECT_EQ(name, "LIBVIRT_DEFAULT_URI");
      return c.env;
    };
    EXPECT_EQ(ChooseLibvirtUri(c.lvUri, env), c.uri);

    // The check above passes its own lookup. CollectThrough takes none, so for the collection the
    // variable has to be set in the process itself.
    const quorl::test::ScopedEnv defaultUri("LIBVIRT_DEFAULT_URI", c.env);
    FaultyLibvirt api;
    // The seam notes the URI before it fails the open, so Opened() still shows it. Libvirt is
    // never reached, and no row needs a QEMU daemon or an SSH host.
    api.Fail(Call::Open, 38);
    CaptureLogger log;
    const auto report = test::CollectThrough(api, log, c.lvUri, std::nullopt);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().Text(), test::InjectedError(38).Text());
    EXPECT_EQ(api.Opened(), std::vector<std::string>{c.uri});
    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "getVMs: Fetching VMs via Libvirt URI '" + c.uri + "'.");
    EXPECT_EQ(entries[1].level, log::Level::Error);
    EXPECT_EQ(entries[1].message, "getVMs: Received error connecting to Libvirt: " + test::InjectedError(38).Text());
    // No connection came into being, so there is not even a "close".
    EXPECT_TRUE(api.Releases().empty());
  }
}

TEST_F(CollectTest, EnvironmentUriConnectsForReal) {
  const quorl::test::ScopedEnv defaultUri("LIBVIRT_DEFAULT_URI", std::string("test:///default"));
  FaultyLibvirt api;
  const auto found = test::CollectThrough(api, logger, std::string(), std::nullopt);
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ((*found)->VMs->count("test"), 1u);
  EXPECT_EQ(api.Opened(), std::vector<std::string>{"test:///default"});
}

TEST_F(CollectTest, RealConnectFailureCarriesLibvirtErrorText) {
  const std::string uri = test::NodeUri("does-not-exist.xml");
  const auto report = Collect(uri, std::nullopt);
  ASSERT_FALSE(report.ok());
  // Code and wording are libvirt's own, so only the form is checked. The code must start with 1 to
  // 9, which rules out an error that carries none.
  EXPECT_TRUE(std::regex_match(report.error().Text(), std::regex(R"(virError\(Code=[1-9][0-9]*, Domain=[0-9]+, Message='.+'\))")))
      << report.error().Text();
  EXPECT_NE(report.error().Code(), 0);
  EXPECT_EQ(Messages(log::Level::Error),
            std::vector<std::string>{"getVMs: Received error connecting to Libvirt: " + report.error().Text()});
}

// The domains are shared among at most kWorkers threads, none of them the
// calling one, which only watches.
TEST_F(CollectTest, TwoThousandDomainsOnAFewThreads) {
  constexpr int kDomains = 2000;
  quorl::test::ScopedTempDir dir;
  std::string node = "<node>\n";
  for (int i = 0; i < kDomains; ++i) {
    char uuid[40];
    // Each index gets its own UUID: 258 is 0x102 and gives 00000102-0000-4000-8000-000000000102.
    // That is 36 characters and the terminator, within the 40 of the buffer.
    std::snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-%012x", i, i);
    node += "<domain type='test'><name>vm-" + std::to_string(i) + "</name><uuid>" + uuid +
            "</uuid><title>t" + std::to_string(i) +
            "</title><memory>1024</memory><os><type>hvm</type></os></domain>\n";
  }
  node += "</node>\n";
  quorl::test::WriteFile(dir.File("node.xml"), node);

  FaultyLibvirt api;
  const auto report = Collect("test://" + dir.File("node.xml"), std::string("big"), &api);
  ASSERT_TRUE(report.ok()) << report.error().Text();
  const auto& vms = *(*report)->VMs;
  ASSERT_EQ(vms.size(), static_cast<std::size_t>(kDomains));
  std::set<std::uint64_t> ids;
  for (int i = 0; i < kDomains; ++i) {
    const VM& vm = vms.at("vm-" + std::to_string(i));
    EXPECT_EQ(vm.Title, "t" + std::to_string(i));
    // Byte 3 is the last of the first group, so it holds the low byte of the index: for vm-258 it
    // is 0x02. A UUID stored with the wrong domain would show here.
    EXPECT_EQ(vm.UUID[3], static_cast<std::uint8_t>(i & 0xff));
    // A missing ID counts as 0, so two domains without one, like two that share one, leave the set
    // smaller than 2000.
    ids.insert(vm.RuntimeId.value_or(0));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kDomains));
  // The seam notes a thread when it asks for a domain's name, so one that only opens the
  // connection or lists the domains is not counted.
  const auto threads = api.DomainThreads();
  EXPECT_GT(threads.size(), 1u);
  EXPECT_LE(threads.size(), kWorkers);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  const auto releases = api.Releases();
  // 2000 domain handles and one connection make 2001 entries.
  ASSERT_EQ(releases.size(), static_cast<std::size_t>(kDomains) + 1);
  EXPECT_EQ(std::count(releases.begin(), releases.end(), "free"), kDomains);
  EXPECT_EQ(releases.back(), "close");
  EXPECT_EQ(Messages(log::Level::Debug).back(),
            "getVMs: Finished fetching 2000 VMs via Libvirt URI 'test://" + dir.File("node.xml") + "'.");
}

// One domain is collected by the thread that opened the connection: no worker
// is started for it.
TEST_F(CollectTest, OneDomainTakesNoThreadOfItsOwn) {
  FaultyLibvirt api;
  const auto report = Collect("test:///default", std::string("hv"), &api);
  ASSERT_TRUE(report.ok()) << report.error().Text();
  ASSERT_EQ((*report)->VMs->size(), 1u);
  const auto threads = api.DomainThreads();
  EXPECT_EQ(threads.size(), 1u);
  // The calling thread stays out even for a single domain, since it has to be free to give up on a
  // call that does not come back.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace quorl::inventory
