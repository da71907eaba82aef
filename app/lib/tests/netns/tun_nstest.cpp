// TUN through the commands with the machine's own checks, in this program's
// network namespace: a connected node switched to TUN makes "koru-tun",
// the status reports it running, and switching off takes it away again.

#include <net/if.h>

#include <gtest/gtest.h>
#include <pendra_service/rooms/tun.hpp>

#include "koru_test/netns_process.hpp"
#include "koru_test/require_peer.hpp"
#include "support/command_fixture.hpp"

namespace {

using nlohmann::json;
using pendra_app_test::CommandTest;
using pendra_app_test::ss_link;

class TunInNamespace : public CommandTest {
 protected:
  void SetUp() override {
    if (const auto& why = koru_test::private_netns_skip_reason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(koru_test::add_standin_uplink()) << "cannot set up the stand-in uplink";
  }
};

TEST_F(TunInNamespace, EnableMakesTheAdapterAndDisableRemovesIt) {
  const std::uint16_t ss = start_ss();
  KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
  build();
  ASSERT_TRUE(svc->rooms().tun.support_check()) << "no rights or no /dev/net/tun in this namespace";
  ASSERT_EQ(ok("pendra_subscription_add", {{"name", "S"}, {"url", serve_subscription("s.txt", {ss_link(ss, "n")})}}),
            json({{"count", 1}, {"skipped", json::array()}}));
  ASSERT_TRUE(ok("pendra_connect", {{"nodeId", ok("pendra_nodes")[0]["id"]}}).is_string());
  EXPECT_EQ(ok("pendra_tun_status")["state"], "stopped");
  EXPECT_EQ(::if_nametoindex("koru-tun"), 0u);

  const json on = ok("pendra_tun_enable");
  EXPECT_EQ(on, json({{"state", "running"}, {"available", true}, {"driver_version", nullptr}, {"adapter_name", "koru-tun"}}));
  EXPECT_NE(::if_nametoindex("koru-tun"), 0u);
  const json state = ok("pendra_state");
  EXPECT_EQ(state["tun_enabled"], true);
  EXPECT_EQ(state["tun_adapter_name"], "koru-tun");
  EXPECT_EQ(state["connected"], true);
  // TUN carries the traffic: the system proxy is not ours meanwhile.
  EXPECT_EQ(state["system_proxy_enabled"], false);

  const json off = ok("pendra_tun_disable");
  EXPECT_EQ(off["state"], "stopped");
  EXPECT_EQ(::if_nametoindex("koru-tun"), 0u);
  EXPECT_EQ(ok("pendra_state")["system_proxy_enabled"], true);
}

}  // namespace
