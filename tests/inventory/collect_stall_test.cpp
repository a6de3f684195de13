// A collection whose libvirt calls stop coming back is given up by the calling
// thread once none has come back for the limit, whichever call waits and
// however many wait at once; one that is only slow goes on while its calls
// keep coming back. The limit here is short; the real one is checked once,
// against a stopped daemon (libvirtd_stopped_test).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "inventory/collect.hpp"
#include "inventory/faulty_libvirt.hpp"
#include "inventory/json.hpp"
#include "inventory/inventory_fixture.hpp"
#include "support/test_support.hpp"

namespace quorl::inventory {
namespace {

using namespace std::chrono_literals;
using quorl::test::CaptureLogger;
using test::Call;
using test::FaultyLibvirt;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kLimit = 200ms;

class CollectStallTest : public test::CollectFixture {};

TEST_F(CollectStallTest, CallThatNeverComesBackEndsTheCollection) {
  const std::string uri = test::NodeUri("node.xml");
  const std::string opening = "libvirt: no answer within 200 ms while opening the connection to '" + uri + "'";
  const std::string collecting = "libvirt: no answer within 200 ms while collecting the inventory through '" + uri + "'";
  struct Case {
    Call call;
    std::string domain;  // empty: every domain
    std::string error;
  };
  const Case cases[] = {
      {Call::Open, "", opening},
      {Call::Version, "", collecting},
      {Call::Hostname, "", collecting},
      {Call::List, "", collecting},
      {Call::Xml, "beta", collecting},  // one worker waits, the others end
      {Call::Title, "", collecting},    // every worker waits
  };
  for (const auto& c : cases) {
    // Left to the threads that wait in it for the rest of the process.
    auto* faulty = new FaultyLibvirt;
    faulty->Hang(c.call, c.domain);
    CaptureLogger log;
    const auto started = Clock::now();
    const auto found = test::CollectThrough(*faulty, log, uri, std::nullopt, kLimit);
    EXPECT_GE(Clock::now() - started, kLimit) << c.error;
    ASSERT_FALSE(found.ok()) << c.error;
    EXPECT_EQ(found.error().Text(), c.error);
    // The open's stall is logged as its failure; a later one is left to the
    // caller, and nothing of the collection is logged at error level.
    const auto errors = test::Messages(log, log::Level::Error);
    if (c.call == Call::Open) {
      EXPECT_EQ(errors, std::vector<std::string>{"getVMs: Received error connecting to Libvirt: " + c.error});
    } else {
      EXPECT_TRUE(errors.empty()) << errors.front();
    }
    EXPECT_TRUE(test::Messages(log, log::Level::Warning).empty());
  }
}

// A daemon that is slow but answers is waited for. Time is the subject: each
// call of the one domain's collection takes a quarter of the limit, so a
// collection of about ten calls in a row takes more than twice the limit while
// every call still comes back with three quarters of it to spare.
TEST_F(CollectStallTest, SlowCallsThatKeepComingBackAreWaitedFor) {
  constexpr std::chrono::milliseconds kSlowLimit = 1000ms;
  const std::string uri = "test:///default";
  FaultyLibvirt quick;
  CaptureLogger quickLog;
  const auto expected = test::CollectThrough(quick, quickLog, uri, "hv");
  ASSERT_TRUE(expected.ok()) << expected.error().Text();

  FaultyLibvirt slow;
  slow.Delay(kSlowLimit / 4);
  CaptureLogger slowLog;
  const auto started = Clock::now();
  const auto found = test::CollectThrough(slow, slowLog, uri, "hv", kSlowLimit);
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_GT(Clock::now() - started, 2 * kSlowLimit);
  EXPECT_EQ(EncodeJson(*found), EncodeJson(*expected));
  EXPECT_EQ(test::Messages(slowLog, log::Level::Debug), test::Messages(quickLog, log::Level::Debug));
}

}  // namespace
}  // namespace quorl::inventory
