// `koru-cli run` with VMess and VLESS nodes whose smux block is on (smux,
// yamux and h2mux, bare, padded and with the bandwidth exchange; mux.cool),
// as a user would run them: curl downloads a file through the mixed port and
// a SOCKS5 client sends UDP through it. Debian's v2ray is the server; its
// routing sends the reserved carrier name to a freedom outbound redirected
// to the Go multiplexing server (koru-proxy/tests/support/mux_server), which
// opens each stream's destination on loopback; mux.cool carriers v2ray
// serves itself. The bytes arrive whole and every sing-mux stream is seen by
// the multiplexing server.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include <asio.hpp>

#include "cli_process.hpp"
#include "koru_test/require_peer.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "support/peers.hpp"
#include "support/socks5_outbound.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::read_file;
using koru_cli_test::shell;

constexpr const char* kUuid = "5f3c1ba2-8a3e-4c39-9d0b-2f7e61c0a949";
constexpr std::size_t kBytes = 20u << 20;

TEST(MuxRun, CurlAndUdpThroughEveryMuxProtocol) {
  KORU_REQUIRE_PEER(dns_test::find_program("curl"), "curl is not installed");
  KORU_REQUIRE_PEER(std::filesystem::exists("/usr/bin/v2ray"),
                    "v2ray is not installed (scripts/setup installs it)");
  KORU_REQUIRE_PEER(std::string_view(KORU_MUX_SERVER) != "" && std::filesystem::exists(KORU_MUX_SERVER),
                    "the Go multiplexing test server is not built (scripts/setup installs Go)");
  dns_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "www");
  std::filesystem::create_directories(dir.path() / "home");
  const auto big = dir.path() / "www" / "big.bin";
  {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::ofstream out(big, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t done = 0; done < kBytes; done += block.size()) {
      random.read(block.data(), std::streamsize(block.size()));
      out.write(block.data(), std::streamsize(block.size()));
    }
  }
  const std::string sha = shell("sha256sum " + big.string() + " | cut -d' ' -f1");
  const auto port_file = dir.path() / "http.port";
  auto http = dns_test::Peer::start(
      {"/usr/bin/python3", "data/http_peer.py", port_file.string(), (dir.path() / "www").string()},
      dir.path() / "http.log");
  ASSERT_TRUE(http);
  for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(std::filesystem::exists(port_file));
  const auto http_port = std::stoi(read_file(port_file));

  // A UDP echo on loopback, served on a thread of its own.
  asio::io_context udp_io;
  proxy_test::UdpEcho udp_echo(udp_io, asio::ip::make_address("127.0.0.1"), "echo:");
  auto udp_work = asio::make_work_guard(udp_io);
  std::thread udp_thread([&] { udp_io.run(); });
  struct Join {
    asio::io_context& io;
    std::thread& t;
    ~Join() {
      io.stop();
      t.join();
    }
  } join{udp_io, udp_thread};

  const std::uint16_t mux_port = dns_test::free_port();
  auto mux_server = dns_test::Peer::start({KORU_MUX_SERVER, "-listen", fmt::format("127.0.0.1:{}", mux_port)},
                                          dir.path() / "mux_server.log");
  ASSERT_TRUE(mux_server);
  ASSERT_TRUE(dns_test::accepting(mux_port)) << read_file(dir.path() / "mux_server.log");

  const std::uint16_t vmess_port = dns_test::free_port();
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
  "outbounds": [
    {{"protocol": "freedom", "tag": "direct"}},
    {{"protocol": "freedom", "tag": "to-mux", "settings": {{"redirect": "127.0.0.1:{}"}}}}
  ],
  "routing": {{"rules": [{{"type": "field", "domain": ["full:sp.mux.sing-box.arpa"], "outboundTag": "to-mux"}}]}}
}})",
                                       vmess_port, kUuid, vless_port, kUuid, mux_port);
  auto v2ray =
      dns_test::Peer::start({"/usr/bin/v2ray", "-config", v2conf.string()}, dir.path() / "v2ray.log");
  ASSERT_TRUE(v2ray);
  ASSERT_TRUE(dns_test::accepting(vmess_port)) << read_file(dir.path() / "v2ray.log");

  // One node per row: each protocol of the set-up, bare and padded, and the
  // bandwidth exchange; a block without `protocol:` is h2mux.
  struct Row {
    const char* name;
    const char* type;
    const char* smux;
  } rows[] = {
      {"vm-smux", "vmess", "{enabled: true, protocol: smux}"},
      {"vl-smux", "vless", "{enabled: true, protocol: smux, max-connections: 1}"},
      {"vm-yamux", "vmess", "{enabled: true, protocol: yamux}"},
      {"vl-h2mux", "vless", "{enabled: true}"},
      {"vm-yamux-padded", "vmess", "{enabled: true, protocol: yamux, padding: true}"},
      {"vl-h2mux-padded", "vless", "{enabled: true, protocol: h2mux, padding: true}"},
      {"vm-smux-padded-brutal", "vmess",
       "{enabled: true, protocol: smux, padding: true, brutal-opts: {enabled: true, up: 100 Mbps, down: 100 "
       "Mbps}}"},
      // v2ray itself serves mux.cool behind the Mux command.
      {"vm-muxcool", "vmess", "{enabled: true, protocol: muxcool}"},
      {"vl-muxcool", "vless", "{enabled: true, protocol: muxcool, max-connections: 1}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const bool vmess = std::string_view(row.type) == "vmess";
    const auto node = row.name;
    const auto document = dir.path() / fmt::format("core-{}.yaml", node);
    std::ofstream(document) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: {}, type: {}, server: 127.0.0.1, port: {}, uuid: {},{} udp: true,
     smux: {}}}
rules:
  - MATCH,{}
)",
                                           dns_test::free_port(), row.name, row.type,
                                           vmess ? vmess_port : vless_port, kUuid,
                                           vmess ? " cipher: aes-128-gcm," : "", row.smux, row.name);
    Cli cli(document, dir.path() / "home", dir.path() / fmt::format("cli-{}.log", node));
    auto port = cli.wait_announced("mixed tcp");
    ASSERT_TRUE(port) << cli.output();
    // Two downloads at once share the carrier.
    const std::string curl = fmt::format(
        "curl -sS --max-time 120 -x http://127.0.0.1:{} http://127.0.0.1:{}/file/big.bin | sha256sum | cut "
        "-d' ' -f1",
        *port, http_port);
    const std::string both = shell("(" + curl + ") & (" + curl + "); wait");
    EXPECT_EQ(both, sha + "\n" + sha)
        << cli.output() << read_file(dir.path() / "v2ray.log") << read_file(dir.path() / "mux_server.log");

    asio::io_context io;
    dns_test::Socks5Outbound socks({asio::ip::make_address("127.0.0.1"), *port});
    koru_common::Metadata m;
    m.network = koru_common::NetworkType::Udp;
    auto conn = dns_test::run(io, socks.dial_udp(m));
    ASSERT_TRUE(conn && *conn) << (conn ? conn->error().message() : "SOCKS5 UDP ASSOCIATE did not end");
    const koru_common::SocketAddr echo{asio::ip::make_address("127.0.0.1"), udp_echo.port()};
    auto round = [&](std::string text) -> asio::awaitable<std::string> {
      auto sent = co_await (**conn)->send_to(proxy_test::bytes(text), echo);
      if (!sent) co_return sent.error().message();
      std::array<std::uint8_t, 2048> buf{};
      auto got = co_await (**conn)->recv_from(buf);
      if (!got) co_return got.error().message();
      co_return std::string(buf.begin(), buf.begin() + static_cast<long>(got->size));
    };
    for (const std::string text : {"one", "two over the same stream"}) {
      auto back = dns_test::run(io, round(text), 20s);
      ASSERT_TRUE(back) << cli.output() << read_file(dir.path() / "mux_server.log");
      EXPECT_EQ(*back, "echo:" + text) << cli.output() << read_file(dir.path() / "mux_server.log");
    }
    (void)(**conn)->close();
    EXPECT_EQ(cli.terminate(), 0) << cli.output();
  }
  const std::string mux_log = read_file(dir.path() / "mux_server.log");
  EXPECT_NE(mux_log.find(fmt::format("stream tcp 127.0.0.1:{}", http_port)), std::string::npos) << mux_log;
  EXPECT_NE(mux_log.find(fmt::format("stream udp 127.0.0.1:{}", udp_echo.port())), std::string::npos)
      << mux_log;
  // The brutal node's exchange reached the server with its receive rate.
  EXPECT_NE(mux_log.find("brutal: client receives 12500000 bytes/s"), std::string::npos) << mux_log;
}

}  // namespace
