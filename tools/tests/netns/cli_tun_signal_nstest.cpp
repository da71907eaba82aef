// `koru-cli run` with a TUN block, in this program's own network and mount
// namespace: whichever stop signal ends it (a closed terminal's SIGHUP among
// them), the device, its routes and the resolver file are given back.

#include <net/if.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "koru_test/netns_process.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::read_file;

using koru_test::command_output;
using koru_test::sh;

class CliTun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& why = koru_test::private_netns_skip_reason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(koru_test::add_standin_uplink()) << "cannot set up the stand-in uplink";
    std::filesystem::create_directories(dir_.path() / "home");
    document_ = dir_.write("core.yaml", fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
dns:
  enable: true
  listen: 127.0.0.1:{}
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  nameserver:
    - 127.0.0.1:{}
tun:
  enable: true
rules:
  - MATCH,DIRECT
)",
                                                    dns_test::free_port(), dns_test::free_port(),
                                                    dns_test::free_port()));
  }

  void TearDown() override { (void)sh("ip link del koru-eth"); }

  dns_test::TempDir dir_;
  std::filesystem::path document_;
};

TEST_F(CliTun, EveryStopSignalGivesBackTheDeviceTheRoutesAndTheResolverFile) {
  const std::string resolv_before = read_file("/etc/resolv.conf");
  // Every route of every table, but the veth's IPv6 link-local ones, which
  // the kernel adds by itself a moment after the link came up.
  const std::string all_routes = "(ip -4 route show table all; ip -6 route show table all) | grep -v fe80::";
  const std::string routes_before = command_output(all_routes);
  const auto backup = dir_.path() / "home" / "koru" / "resolv.conf.koru-backup";
  for (const int signal : {SIGHUP, SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    Cli cli(document_, dir_.path() / "home", dir_.path() / "cli.log");
    ASSERT_TRUE(cli.wait_announced("mixed tcp")) << cli.output();
    EXPECT_NE(cli.output().find("tun device koru-tun"), std::string::npos) << cli.output();
    ASSERT_NE(::if_nametoindex("koru-tun"), 0u);
    const std::string routes = command_output("ip route show");
    EXPECT_NE(routes.find("0.0.0.0/1 dev koru-tun"), std::string::npos) << routes;
    // Fake-IP DNS with hijack points the system's resolver at the loopback
    // server, and keeps the original in the core's folder.
    EXPECT_NE(read_file("/etc/resolv.conf").find("nameserver 127.0.0.1"), std::string::npos);
    EXPECT_EQ(read_file(backup.string()), resolv_before);

    EXPECT_EQ(cli.terminate(signal, 20s), std::optional<int>(0)) << cli.output();
    EXPECT_NE(cli.output().find("stopped\n"), std::string::npos) << cli.output();
    EXPECT_EQ(::if_nametoindex("koru-tun"), 0u);
    EXPECT_EQ(command_output(all_routes), routes_before);
    EXPECT_EQ(read_file("/etc/resolv.conf"), resolv_before);
    EXPECT_FALSE(std::filesystem::exists(backup));
  }
}

}  // namespace
