// `koru-cli run` with a vmess and a vless node, as a new user would: curl
// downloads a file through the mixed port, the rule sends it to the node, and
// Debian's v2ray (on loopback) carries it to a loopback HTTP server; the
// bytes arrive whole.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::read_file;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
// 100 << 20 is 104857600 bytes, a whole multiple of the 1 << 20 block below, so the fill loop
// writes exactly 100 blocks and never overshoots.
constexpr std::size_t kBytes = 100u << 20;  // 100 MiB

using koru_cli_test::shell;

TEST(VmessVlessRun, CurlDownloadsThroughEachNode) {
  KORU_REQUIRE_PEER(dns_test::find_program("curl"), "curl is not installed");
  KORU_REQUIRE_PEER(std::filesystem::exists("/usr/bin/v2ray"), "v2ray is not installed (scripts/setup installs it)");
  dns_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "www");
  std::filesystem::create_directories(dir.path() / "home");
  const auto big = dir.path() / "www" / "big.bin";
  {
    // Random content makes the digest sensitive to any lost, repeated or reordered piece, which a
    // file of equal bytes could hide. The enclosing braces matter too: they close and flush the
    // output before sha256sum reads the file.
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::ofstream out(big, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t done = 0; done < kBytes; done += block.size()) {
      random.read(block.data(), std::streamsize(block.size()));
      out.write(block.data(), std::streamsize(block.size()));
    }
  }
  // sha256sum prints the digest and then the input's name, which is the path here but "-" for the
  // piped download. Keeping only the first field makes the two comparable.
  const std::string sha = shell("sha256sum " + big.string() + " | cut -d' ' -f1");
  const auto port_file = dir.path() / "http.port";
  auto http = dns_test::Peer::start(
      {"/usr/bin/python3", "data/http_peer.py", port_file.string(), (dir.path() / "www").string()},
      dir.path() / "http.log");
  ASSERT_TRUE(http);
  // The peer reports its port through this file, so its appearance is the signal to go on; the
  // wait ends after at most 200 * 25 ms = 5 s.
  for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(std::filesystem::exists(port_file));
  const auto http_port = std::stoi(read_file(port_file));

  const std::uint16_t vmess_port = dns_test::free_port();
  // One v2ray process listens on both ports, and nothing holds the first while the second is
  // picked, so an equal pick is drawn again.
  std::uint16_t vless_port = dns_test::free_port();
  while (vless_port == vmess_port) vless_port = dns_test::free_port();
  const auto v2conf = dir.path() / "v2ray.json";
  std::ofstream(v2conf) << fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [
    {{"listen": "127.0.0.1", "port": {}, "protocol": "vmess", "settings": {{"clients": [{{"id": "{}", "alterId": 0}}]}}}},
    {{"listen": "127.0.0.1", "port": {}, "protocol": "vless",
      "settings": {{"clients": [{{"id": "{}"}}], "decryption": "none"}}}}
  ],
  "outbounds": [{{"protocol": "freedom"}}]
}})",
                                       vmess_port, kUuid, vless_port, kUuid);
  auto v2ray = dns_test::Peer::start({"/usr/bin/v2ray", "-config", v2conf.string()}, dir.path() / "v2ray.log");
  ASSERT_TRUE(v2ray);

  // Both documents define both nodes; only the MATCH target differs, so each pass sends the
  // download through the node it names. The HTTP server and v2ray serve both passes, while the
  // core starts afresh.
  for (const char* node : {"vm", "vl"}) {
    SCOPED_TRACE(node);
    const auto document = dir.path() / fmt::format("core-{}.yaml", node);
    std::ofstream(document) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: vm, type: vmess, server: 127.0.0.1, port: {}, uuid: {}, cipher: aes-128-gcm}}
  - {{name: vl, type: vless, server: 127.0.0.1, port: {}, uuid: {}}}
rules:
  - MATCH,{}
)",
                                           dns_test::free_port(), vmess_port, kUuid, vless_port, kUuid, node);
    Cli cli(document, dir.path() / "home", dir.path() / fmt::format("cli-{}.log", node));
    auto port = cli.wait_announced("mixed tcp");
    ASSERT_TRUE(port) << cli.output();
    // The pipeline ends in cut, so a curl error or the 120 s limit shows up as a different digest,
    // not as an exit status.
    EXPECT_EQ(shell(fmt::format("curl -sS --max-time 120 -x http://127.0.0.1:{} http://127.0.0.1:{}/file/big.bin | "
                                "sha256sum | cut -d' ' -f1",
                                *port, http_port)),
              sha)
        << cli.output() << read_file(dir.path() / "v2ray.log");
    EXPECT_EQ(cli.terminate(), 0) << cli.output();
  }
}

}  // namespace
