#include "tun/outbound_binding.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <koru_common/outbound_iface.hpp>

#include "tun_platform_support.hpp"
#include "koru_test/require_peer.hpp"

namespace koru_listener::tun {
namespace {

namespace log = koru_common::log;

// Runs an ip(8) command; called inside the namespace thread, whose child
// inherits the namespace.
bool ip(const std::string& args) { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0; }

TEST(TunOutboundBinding, PicksTheLowestMetricDefaultRouteLeavingTunDevicesOut) {
  TUN_TEST_NETNS(ns);
  log::Capture capture;
  ns->run_in([&] {
    KORU_REQUIRE_PEER(ip("-V"), "ip(8) is not available");
    auto none = outbound_binding::global_route_scope(std::nullopt);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(
        none.error().message(),
        "tun auto-route (global scope): could not auto-detect the physical interface (no IPv4 default route "
        "found in the routing table); set tun.outbound-interface explicitly");

    for (const char* cmd :
         {"link add uplink1 type veth peer name peer1", "link add uplink2 type veth peer name peer2",
          "link set peer1 up", "link set peer2 up", "link set uplink1 up", "link set uplink2 up",
          "addr add 10.10.1.2/24 dev uplink1", "addr add 10.10.2.2/24 dev uplink2",
          "route add default via 10.10.1.1 dev uplink1 metric 200",
          "route add default via 10.10.2.1 dev uplink2 metric 100", "tuntap add dev tunx mode tun",
          "link set tunx up", "route add default dev tunx metric 5",
          "route add 0.0.0.0/1 dev uplink1 metric 1"}) {
      ASSERT_TRUE(ip(cmd)) << cmd;
    }
    auto detected = outbound_binding::detect_physical_interface();
    ASSERT_TRUE(detected.has_value()) << detected.error().message();
    EXPECT_EQ(*detected, "uplink2");

    auto scope = outbound_binding::global_route_scope(std::nullopt);
    ASSERT_TRUE(scope.has_value()) << scope.error().message();
    EXPECT_EQ(scope->interface(), "uplink2");
    auto effective = koru_common::outbound_iface::effective_binding();
    ASSERT_TRUE(effective.has_value());
    EXPECT_EQ(*effective->interface, "uplink2");

    // A configured interface wins over detection.
    auto configured = outbound_binding::global_route_scope(std::string("uplink1"));
    ASSERT_TRUE(configured.has_value()) << configured.error().message();
    EXPECT_EQ(*koru_common::outbound_iface::effective_binding()->interface, "uplink1");
  });
  EXPECT_TRUE(
      capture.contains(log::Level::Info, "tun: global route scope — outbound sockets bound to 'uplink2'"));
  EXPECT_FALSE(koru_common::outbound_iface::has_effective_binding());
}

TEST(TunOutboundBinding, ConfiguredInterfaceThatCannotBeBoundFails) {
  struct Case {
    std::string name;
    std::string inner;
  } cases[] = {
      {"koru-nope0", "outbound interface 'koru-nope0' does not exist"},
      {"", "outbound interface name is empty"},
  };
  for (const auto& c : cases) {
    auto r = outbound_binding::global_route_scope(c.name);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), "tun auto-route (global scope): outbound interface binding failed (" +
                                       c.inner +
                                       "); refusing to install default routes without loop avoidance");
  }
  EXPECT_FALSE(koru_common::outbound_iface::has_effective_binding());
}

}  // namespace
}  // namespace koru_listener::tun
