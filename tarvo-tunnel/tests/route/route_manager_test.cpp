// The split default routes through a scripted runner: what is captured,
// added, removed and put back, and what each failure leaves.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "route/route_manager.hpp"
#include "support/fakes.hpp"

namespace tarvo_tunnel {
namespace {

using Lines = std::vector<std::string>;

constexpr const char* kCapture = "-4 route show default";
constexpr const char* kAddLow = "route add 0.0.0.0/1 via 10.0.0.1 dev tarvo";
constexpr const char* kAddHigh = "route add 128.0.0.0/1 via 10.0.0.1 dev tarvo";
constexpr const char* kDelLow = "route del 0.0.0.0/1 via 10.0.0.1 dev tarvo";
constexpr const char* kDelHigh = "route del 128.0.0.0/1 via 10.0.0.1 dev tarvo";

class RouteManagerTest : public ::testing::Test {
 protected:
  TunResult<void> install() { return test::run(rt, routes.install_default_route("10.0.0.1")); }
  TunResult<void> remove() { return test::run(rt, routes.remove_default_route()); }
  TunResult<void> restore() { return test::run(rt, routes.restore_default_routes()); }

  koru_common::runtime::Runtime rt{1};
  std::shared_ptr<test::FakeRunner> runner = std::make_shared<test::FakeRunner>();
  RouteManager routes{runner, "tarvo"};
};

TEST_F(RouteManagerTest, InstallCapturesOnceAddsBothHalvesAndStopRemovesExactlyThose) {
  runner->answer(kCapture,
                 std::string("default via 10.66.0.1 dev eth0 proto dhcp src 10.66.0.2 metric 100 linkdown\r\n"
                             "\n  default via 10.77.0.1 dev wlan0 metric 600  \n"));
  ASSERT_TRUE(install());
  EXPECT_EQ(routes.saved_default_routes(),
            (Lines{"default via 10.66.0.1 dev eth0 proto dhcp src 10.66.0.2 metric 100 linkdown",
                   "default via 10.77.0.1 dev wlan0 metric 600"}));
  ASSERT_TRUE(remove());
  ASSERT_TRUE(restore());
  EXPECT_EQ(runner->calls(),
            (Lines{kCapture, kAddLow, kAddHigh, kDelLow, kDelHigh,
                   "route replace default via 10.66.0.1 dev eth0 proto dhcp src 10.66.0.2 metric 100",
                   "route replace default via 10.77.0.1 dev wlan0 metric 600"}));
  for (const auto& p : runner->programs()) EXPECT_EQ(p, "/usr/sbin/ip");
  // A complete restore forgets the capture: the next install takes a new one.
  EXPECT_FALSE(routes.saved_default_routes());
  runner->clear();
  ASSERT_TRUE(install());
  EXPECT_EQ(runner->calls(), (Lines{kCapture, kAddLow, kAddHigh}));
}

TEST_F(RouteManagerTest, RemoveRunsNothingForRoutesItDidNotAdd) {
  ASSERT_TRUE(remove());
  EXPECT_TRUE(runner->calls().empty());
  // After a remove the same routes are not deleted twice.
  ASSERT_TRUE(install());
  ASSERT_TRUE(remove());
  runner->clear();
  ASSERT_TRUE(remove());
  EXPECT_TRUE(runner->calls().empty());
}

TEST_F(RouteManagerTest, FailuresAndWhatTheyLeave) {
  struct Row {
    std::string failing;
    Lines calls;
    bool saved_after;
  };
  const std::vector<Row> rows = {
      // No capture, nothing added.
      {kCapture, {kCapture}, false},
      // Nothing was added: only the restore.
      {kAddLow, {kCapture, kAddLow, "route replace default via 10.66.0.1 dev eth0"}, false},
      // The first half goes again, exactly.
      {kAddHigh,
       {kCapture, kAddLow, kAddHigh, kDelLow, "route replace default via 10.66.0.1 dev eth0"},
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.failing);
    runner = std::make_shared<test::FakeRunner>();
    RouteManager m(runner, "tarvo");
    runner->answer(kCapture, std::string("default via 10.66.0.1 dev eth0\n"));
    runner->fail(r.failing, "/usr/sbin/ip exited 2: RTNETLINK answers: File exists");
    auto installed = test::run(rt, m.install_default_route("10.0.0.1"));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(),
              "route operation failed: /usr/sbin/ip exited 2: RTNETLINK answers: File exists");
    EXPECT_EQ(runner->calls(), r.calls);
    EXPECT_EQ(m.saved_default_routes().has_value(), r.saved_after);
    runner->clear();
    ASSERT_TRUE(test::run(rt, m.remove_default_route()));
    EXPECT_TRUE(runner->calls().empty());
  }
}

TEST_F(RouteManagerTest, AFailedRemovalPutsTheDefaultBackAndReportsTheFirstFailure) {
  runner->answer(kCapture, std::string("default via 10.66.0.1 dev eth0"));
  ASSERT_TRUE(install());
  runner->clear();
  runner->fail(kDelLow, "/usr/sbin/ip exited 2: RTNETLINK answers: No such process");
  auto removed = remove();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(),
            "route operation failed: /usr/sbin/ip exited 2: RTNETLINK answers: No such process");
  EXPECT_EQ(runner->calls(), (Lines{kDelLow, kDelHigh, "route replace default via 10.66.0.1 dev eth0"}));
}

TEST_F(RouteManagerTest, EmptyCaptureIsKeptSoRestoreDoesNothingAndInstallsSkipTheCapture) {
  runner->answer(kCapture, std::string("\n"));
  ASSERT_TRUE(install());
  EXPECT_EQ(routes.saved_default_routes(), Lines{});
  ASSERT_TRUE(remove());
  runner->clear();
  ASSERT_TRUE(restore());
  EXPECT_TRUE(runner->calls().empty());
  EXPECT_EQ(routes.saved_default_routes(), Lines{});
  ASSERT_TRUE(install());
  EXPECT_EQ(runner->calls(), (Lines{kAddLow, kAddHigh}));
}

TEST_F(RouteManagerTest, RestoreStopsAtTheFirstFailureAndKeepsTheWholeList) {
  runner->answer(kCapture,
                 std::string("default via 10.66.0.1 dev eth0 metric 100\ndefault via 10.77.0.1 dev wlan0"));
  ASSERT_TRUE(install());
  const std::string first = "route replace default via 10.66.0.1 dev eth0 metric 100";
  const std::string second = "route replace default via 10.77.0.1 dev wlan0";
  runner->fail(second, "/usr/sbin/ip exited 2: Error: Nexthop device is not up.");
  runner->clear();
  ASSERT_FALSE(restore());
  EXPECT_EQ(runner->calls(), (Lines{first, second}));
  EXPECT_EQ(routes.saved_default_routes()->size(), 2u);
  runner->answer(second, std::string());
  runner->clear();
  ASSERT_TRUE(restore());
  EXPECT_EQ(runner->calls(), (Lines{first, second}));
  EXPECT_FALSE(routes.saved_default_routes());
}

TEST(RouteListing, EntriesAndTheirReplaceArguments) {
  const std::string listing =
      "default proto static metric 100 \n"
      "\tnexthop via 10.66.0.1 dev eth0 weight 1 \n"
      "\tnexthop via 10.77.0.1 dev wlan0 weight 1 dead linkdown\n"
      "default via 10.88.0.1 dev eth1 onlink offload trap\n";
  const auto entries = route_listing_entries(listing);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(replace_arguments(entries[0]),
            (Lines{"route",   "replace", "default",   "proto", "static", "metric", "100",
                   "nexthop", "via",     "10.66.0.1", "dev",   "eth0",   "weight", "1",
                   "nexthop", "via",     "10.77.0.1", "dev",   "wlan0",  "weight", "1"}));
  EXPECT_EQ(replace_arguments(entries[1]),
            (Lines{"route", "replace", "default", "via", "10.88.0.1", "dev", "eth1", "onlink"}));
}

}  // namespace
}  // namespace tarvo_tunnel
