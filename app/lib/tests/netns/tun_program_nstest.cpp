// TUN through the program, in this test program's own network and mount
// namespaces: a switch whose start fails inside the engine (the device's
// names are taken by interfaces that are no TUN devices) leaves the
// connection running as before; without a default route, and without
// /dev/net/tun, the refusal says what is missing.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "koru_test/netns_process.hpp"
#include "koru_test/require_peer.hpp"
#include "support/program_fixture.hpp"

namespace {

using nlohmann::json;
using pendra_app_test::ss_link;
using pendra_test::Home;
using pendra_test::answer;
using pendra_test::refusal;

class TunProgram : public pendra_test::ProgramTest {
 protected:
  void SetUp() override {
    if (const auto& why = koru_test::private_netns_skip_reason(); !why.empty()) GTEST_SKIP() << why;
  }
  // The program in `home` connected in global mode through a node on
  // ss-server, and the subscription's node ids; the caller returns on
  // HasFatalFailure() or IsSkipped() (no ss-server outside CI).
  void connect_globally(const Home& home, std::unique_ptr<pendra_test::PendraProcess>& p,
                        std::vector<std::string>& ids) {
    const std::uint16_t ss = start_ss();
    KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
    p = start_program(home);
    ASSERT_TRUE(p);
    ids = subscribe(*p, "Home", {ss_link(ss, "n")});
    ASSERT_EQ(answer(*p, "pendra_proxy_mode", {{"mode", "global"}}), json(nullptr));
    ASSERT_TRUE(answer(*p, "pendra_connect", {{"nodeId", ids[0]}}).is_string()) << p->output();
  }
};

TEST_F(TunProgram, AStartThatFailsInTheEngineKeepsThePreviousMode) {
  ASSERT_TRUE(koru_test::add_standin_uplink()) << "cannot set up the stand-in uplink";
  Home home;
  std::unique_ptr<pendra_test::PendraProcess> p;
  std::vector<std::string> ids;
  connect_globally(home, p, ids);
  if (HasFatalFailure() || IsSkipped()) return;

  // The device cannot be made: its name, and each name the core tries after
  // it, is another interface's (veth pairs).
  const std::vector<std::string> names = {"koru-tun", "koru-tun-1", "koru-tun-2", "koru-tun-3", "koru-tun-4"};
  for (std::size_t i = 0; i < names.size(); ++i)
    ASSERT_TRUE(koru_test::sh("ip link add " + names[i] + " type veth peer name kt-peer-" + std::to_string(i)));
  const std::string said = refusal(*p, "pendra_tun_enable");
  EXPECT_TRUE(said.starts_with("TUN 启用失败，已恢复原模式：")) << said;
  const json state = answer(*p, "pendra_state");
  EXPECT_EQ(state["connected"], true) << p->output();
  EXPECT_EQ(state["node_id"], ids[0]);
  EXPECT_EQ(state["tun_enabled"], false);
  ASSERT_TRUE(state["listen_addr"].is_string());
  peers.write("hello.txt", "still through the node");
  EXPECT_EQ(pendra_test::fetch_through(state["listen_addr"], web().url("/file/hello.txt")), "still through the node");
  for (const auto& name : names) EXPECT_TRUE(koru_test::sh("ip link del " + name));
  EXPECT_EQ(p->terminate(), 0) << p->output();
}

TEST_F(TunProgram, WithoutADefaultRouteTheRefusalSaysWhatIsMissing) {
  // No default route in this namespace (an earlier test's stand-in uplink
  // goes), so the core finds no physical interface to keep its own traffic on.
  (void)koru_test::sh("ip link del koru-eth");
  ASSERT_EQ(koru_test::command_output("ip route show default"), "");
  Home home;
  std::unique_ptr<pendra_test::PendraProcess> p;
  std::vector<std::string> ids;
  connect_globally(home, p, ids);
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string said = refusal(*p, "pendra_tun_enable");
  EXPECT_TRUE(said.starts_with("TUN 启用失败，已恢复原模式：未找到可用的物理网卡（本机没有 IPv4 默认路由，"))
      << said;
  // The core's own detail stays; its hint names a key Pendra has no setting for.
  EXPECT_NE(said.find("could not auto-detect the physical interface"), std::string::npos) << said;
  EXPECT_EQ(said.find("outbound-interface"), std::string::npos) << said;
  EXPECT_EQ(answer(*p, "pendra_state")["connected"], true) << p->output();
  EXPECT_EQ(p->terminate(), 0) << p->output();
}

TEST_F(TunProgram, WithoutTheTunDeviceTheRefusalNamesIt) {
  // /dev/net hidden in this mount namespace, for this program and its children.
  if (::mount("none", "/dev/net", "tmpfs", 0, nullptr) != 0) {
    ASSERT_FALSE(std::filesystem::exists("/dev/net/tun")) << "cannot hide /dev/net: " << std::strerror(errno);
  }
  struct Unhide {
    ~Unhide() { ::umount("/dev/net"); }
  } unhide;
  Home home;
  auto p = start_program(home);
  ASSERT_TRUE(p);
  EXPECT_EQ(refusal(*p, "pendra_tun_enable"),
            "TUN 设备不可用：无法打开 /dev/net/tun，请加载 tun 内核模块（modprobe tun）后重试");
  EXPECT_EQ(answer(*p, "pendra_tun_status")["available"], false);
  EXPECT_EQ(p->terminate(), 0);
}

}  // namespace
