// `koru-cli run` with a file proxy provider whose member enables ECH without
// a config: the core looks the configuration up in the HTTPS record of the
// member's query name at the public nameservers it always asks (1.1.1.1 and
// 8.8.8.8). In this program's own network namespace those addresses are
// local, unbound answers on 1.1.1.1:53, and the member's TLS front is a
// BoringSSL server holding the matching ECH keys in front of Debian's v2ray
// (VLESS): curl through the mixed port reaches a loopback HTTP server and the
// front saw ECH accepted with the member's inner server name.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "loopback_peers.hpp"
#include "koru_test/netns_process.hpp"
#include "koru_test/require_peer.hpp"
#include "support/dns_test_util.hpp"
#include "support/ech_front.hpp"
#include "support/peer_process.hpp"
#include "support/tls_peer.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::read_file;
using koru_cli_test::shell;
using koru_test::sh;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kAddresses[] = {"1.1.1.1/32", "8.8.8.8/32"};

class CliProviderEch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& why = koru_test::private_netns_skip_reason(); !why.empty()) GTEST_SKIP() << why;
    for (const char* program : {"unbound", "dig", "curl"})
      KORU_REQUIRE_PEER(dns_test::find_program(program), fmt::format("{} is not installed", program));
    KORU_REQUIRE_PEER(std::filesystem::exists("/usr/bin/v2ray"),
                      "v2ray is not installed (scripts/setup installs it)");
    // The nameservers' addresses belong to this namespace alone.
    for (const char* address : kAddresses)
      ASSERT_TRUE(sh(fmt::format("ip addr add {} dev lo", address))) << address;
    std::filesystem::create_directories(dir_.path() / "home" / "koru");
  }

  void TearDown() override {
    for (const char* address : kAddresses) (void)sh(fmt::format("ip addr del {} dev lo", address));
  }

  dns_test::TempDir dir_;
};

TEST_F(CliProviderEch, AProviderMemberGetsItsEchConfigFromTheHttpsRecord) {
  koru_transport::testing::TestPki pki;
  ASSERT_TRUE(pki.ok()) << "openssl could not make the test certificates";
  const auto pem = dir_.write("front.pem", pki.text("leaf.pem") + pki.text("leaf.key"));

  koru_cli_test::CountingServer web;
  ASSERT_NE(web.port(), 0);
  const std::uint16_t vless_port = dns_test::free_port();
  const auto v2conf = dir_.write("v2ray.json", fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "vless",
                "settings": {{"clients": [{{"id": "{}"}}], "decryption": "none"}}}}],
  "outbounds": [{{"protocol": "freedom"}}]
}})",
                                                           vless_port, kUuid));
  auto v2ray =
      dns_test::Peer::start({"/usr/bin/v2ray", "-config", v2conf.string()}, dir_.path() / "v2ray.log");
  ASSERT_TRUE(v2ray);
  koru_transport::testing::EchFront front(pem, vless_port);

  std::string conf = dns_test::unbound_conf(dir_.path(), 53);
  conf.replace(conf.find("interface: 127.0.0.1"), std::string_view("interface: 127.0.0.1").size(),
               "interface: 1.1.1.1");
  conf.insert(conf.find("remote-control:"),
              fmt::format("  access-control: 0.0.0.0/0 allow\n"
                          "  local-data: \"ech.test. 300 IN HTTPS 1 . alpn=http/1.1 ech={}\"\n",
                          front.config_base64()));
  const auto conf_path = dir_.write("unbound.conf", conf);
  auto unbound = dns_test::Peer::start({*dns_test::find_program("unbound"), "-d", "-c", conf_path.string()},
                                       dir_.path() / "unbound.log");
  ASSERT_TRUE(unbound);
  // Bounded wait until unbound answers on the nameserver's address.
  const std::string dig = "dig @1.1.1.1 +short +time=1 +tries=1 ech.test HTTPS";
  for (int i = 0; i < 100 && shell(dig).find("ech=") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(shell(dig).find("ech="), std::string::npos) << read_file(dir_.path() / "unbound.log");

  std::ofstream(dir_.path() / "home" / "koru" / "members.yaml") << fmt::format(
      "proxies:\n"
      "  - {{name: hidden, type: vless, server: 127.0.0.1, port: {}, uuid: {}, tls: true,\n"
      "     servername: hidden.test, skip-cert-verify: true,\n"
      "     ech-opts: {{enable: true, query-server-name: ech.test}}}}\n",
      front.port(), kUuid);
  const auto document = dir_.write("core.yaml", fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxy-providers:
  members:
    type: file
    path: members.yaml
proxy-groups:
  - {{name: via, type: select, use: [members]}}
rules:
  - MATCH,via
)",
                                                            dns_test::free_port()));
  Cli cli(document, dir_.path() / "home", dir_.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  EXPECT_EQ(shell(fmt::format("curl -sS --max-time 20 -x http://127.0.0.1:{} http://127.0.0.1:{}/", *port,
                              web.port())),
            "hello")
      << cli.output() << read_file(dir_.path() / "v2ray.log");
  EXPECT_EQ(front.ech_accepted(), 1) << cli.output();
  EXPECT_EQ(front.inner_name(), "hidden.test");
  EXPECT_EQ(cli.output().find("ECH"), std::string::npos) << cli.output();
  // A group over the provider gives its whole configuration back at the end
  // (the sanitized build's leak check would end the program with 1).
  EXPECT_EQ(cli.terminate(), std::optional<int>(0)) << cli.output();
  EXPECT_NE(cli.output().find("stopped\n"), std::string::npos) << cli.output();
}

}  // namespace
