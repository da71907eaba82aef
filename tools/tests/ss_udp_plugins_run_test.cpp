// `koru-cli run` with Shadowsocks nodes whose UDP goes through a plugin, a
// SOCKS5 client outside the process sending datagrams to a UDP echo:
// - kcptun carries UDP over TCP inside one of its streams. Debian's
//   kcptun-server in front of a server that speaks UDP over TCP (run in the
//   test) brings every echo back; in front of ss-server, which does not, the
//   association ends unanswered and the log says so at the default level.
// - an external SIP003 plugin in tcp_and_udp mode gets the datagrams on its
//   own local port (the node's server address has nothing behind it: only
//   the plugin knows where ss-server is).

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include <asio.hpp>

#include "cli_process.hpp"
#include "loopback_peers.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "support/socks5_outbound.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::read_file;
using koru_cli_test::UdpEcho;

constexpr int kDatagrams = 5;

// The port a peer wrote into `file`, waiting up to 5 s for it.
std::optional<std::uint16_t> port_in(const std::filesystem::path& file) {
  for (int i = 0; i < 200 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(25ms);
  const std::string text = read_file(file);
  if (text.empty()) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(text));
}

// A SOCKS5 UDP association through the mixed port, sending to a UDP echo.
class Association {
 public:
  Association(std::uint16_t mixed_port, std::uint16_t echo_port)
      : socks_({asio::ip::make_address("127.0.0.1"), mixed_port}),
        echo_{asio::ip::make_address("127.0.0.1"), echo_port} {
    koru_common::Metadata m;
    m.network = koru_common::NetworkType::Udp;
    if (auto conn = dns_test::run(io_, socks_.dial_udp(m)); conn && *conn) conn_ = std::move(**conn);
  }
  ~Association() {
    if (conn_) (void)conn_->close();
  }
  bool open() const { return conn_ != nullptr; }

  bool send(const std::string& text) {
    auto sent = dns_test::run(
        io_, conn_->send_to(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), echo_));
    return sent && *sent;
  }

  // kDatagrams datagrams one after the other, each waiting for its echo;
  // the number that came back.
  int echoes() {
    int answered = 0;
    for (int i = 0; i < kDatagrams; ++i) {
      const std::string text = fmt::format("datagram {}", i);
      if (!send(text)) continue;
      auto got = dns_test::run(
          io_,
          [&]() -> asio::awaitable<std::string> {
            std::array<std::uint8_t, 256> buf{};
            auto r = co_await conn_->recv_from(buf);
            co_return r ? std::string(reinterpret_cast<const char*>(buf.data()), r->size) : std::string();
          }(),
          10s);
      if (got == text) ++answered;
    }
    return answered;
  }

 private:
  asio::io_context io_;
  dns_test::Socks5Outbound socks_;
  koru_common::SocketAddr echo_;
  koru_common::PacketConnPtr conn_;
};

// ss-server on 127.0.0.1:`port` with UDP (aes-256-gcm, password "ss-pass"),
// its log in "ss.log" of `dir`; null when it does not accept connections.
// Its names go to loopback, where no nameserver listens: a lookup fails at
// once and never leaves the machine.
std::unique_ptr<dns_test::Peer> start_ss_server(const std::string& program, const dns_test::TempDir& dir,
                                                std::uint16_t port) {
  auto ss = dns_test::Peer::start({program, "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "ss-pass", "-m",
                                   "aes-256-gcm", "-u", "-v", "-d", "127.0.0.1"},
                                  dir.path() / "ss.log");
  if (ss && !dns_test::accepting(port)) ss.reset();
  return ss;
}

// Whether the file at `path` holds `text` at least `times` times within
// `looks` looks 20 ms apart (10 s by default).
bool holds(const std::filesystem::path& path, std::string_view text, int times = 1, int looks = 500) {
  for (int i = 0; i < looks; ++i) {
    const std::string now = read_file(path);
    int found = 0;
    for (std::size_t at = now.find(text); at != std::string::npos; at = now.find(text, at + 1)) ++found;
    if (found >= times) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(SsUdpPlugins, KcptunCarriesUdpOverTcpAndSaysWhenTheServerCannot) {
  const auto kcptun = dns_test::find_program("kcptun-server");
  const auto ss_server = dns_test::find_program("ss-server");
  KORU_REQUIRE_PEER(kcptun && ss_server, "kcptun-server and ss-server are needed (scripts/setup installs them)");
  KORU_REQUIRE_PEER(std::filesystem::exists("/usr/bin/python3"), "/usr/bin/python3 is not installed");
  dns_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");
  UdpEcho carried, refused;

  auto uot = dns_test::Peer::start({"/usr/bin/python3", "data/uot_peer.py", (dir.path() / "uot.port").string(),
                                    (dir.path() / "uot.log").string()},
                                   dir.path() / "uot.out");
  ASSERT_TRUE(uot);
  const auto uot_port = port_in(dir.path() / "uot.port");
  ASSERT_TRUE(uot_port) << read_file(dir.path() / "uot.out");
  const std::uint16_t ss_port = dns_test::free_port();
  auto ss = start_ss_server(*ss_server, dir, ss_port);
  ASSERT_TRUE(ss) << read_file(dir.path() / "ss.log");
  // One kcptun-server in front of each.
  std::vector<std::unique_ptr<dns_test::Peer>> fronts;
  std::vector<std::uint16_t> front_ports;
  for (const std::uint16_t target : {*uot_port, ss_port}) {
    std::uint16_t port = 0;
    fronts.push_back(koru_test::start_on_free_port(koru_test::PortUse::Udp, [&](std::uint16_t p) {
      port = p;
      auto peer = dns_test::Peer::start({*kcptun, "-l", fmt::format("127.0.0.1:{}", p), "-t",
                                         fmt::format("127.0.0.1:{}", target), "--key", "kcp-key"},
                                        dir.path() / fmt::format("kcptun-{}.log", p));
      // It ends at once when its port was taken meanwhile.
      if (peer && !koru_test::holds_udp_port(peer->pid(), p)) peer.reset();
      return peer;
    }));
    ASSERT_TRUE(fronts.back());
    front_ports.push_back(port);
  }

  const auto document = dir.write("core.yaml", fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: kcp-uot, type: ss, server: 127.0.0.1, port: {}, cipher: none, password: x, udp: true,
     plugin: kcptun, plugin-opts: {{key: kcp-key}}}}
  - {{name: kcp-ss, type: ss, server: 127.0.0.1, port: {}, cipher: aes-256-gcm, password: ss-pass, udp: true,
     plugin: kcptun, plugin-opts: {{key: kcp-key}}}}
rules:
  - DST-PORT,{},kcp-uot
  - DST-PORT,{},kcp-ss
  - MATCH,REJECT
)",
                                                           dns_test::free_port(), front_ports[0], front_ports[1],
                                                           carried.port(), refused.port()));
  Cli cli(document, dir.path() / "home", dir.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();

  Association through_uot(*port, carried.port());
  ASSERT_TRUE(through_uot.open());
  EXPECT_EQ(through_uot.echoes(), kDatagrams) << cli.output() << read_file(dir.path() / "uot.log");
  // The server behind kcptun saw the datagrams as frames of one stream.
  EXPECT_NE(read_file(dir.path() / "uot.log").find(fmt::format("datagram 127.0.0.1:{}", carried.port())),
            std::string::npos);

  // ss-server takes each stream for a connection to a name it cannot
  // resolve, and ends it: every datagram after the end dials again.
  Association through_ss(*port, refused.port());
  ASSERT_TRUE(through_ss.open());
  // A datagram sent while the ended stream is still on its way down (through
  // kcptun) goes into that stream and is lost, as UDP may be: the client
  // sends it again, as a UDP client would.
  for (int i = 1; i <= kDatagrams; ++i) {
    bool dialled = false;
    for (int attempt = 0; attempt < 10 && !dialled; ++attempt) {
      ASSERT_TRUE(through_ss.send(fmt::format("datagram {}", i)));
      dialled = holds(dir.path() / "ss.log", "unable to resolve sp.udp-over-tcp.arpa", i, 50);
    }
    ASSERT_TRUE(dialled) << read_file(dir.path() / "ss.log") << cli.output();
  }
  const std::string warning =
      "WARN koru_proxy::shadowsocks_adapter: ss kcptun 'kcp-ss': the server ended the UDP-over-TCP stream before "
      "any reply; UDP through this node is lost";
  EXPECT_TRUE(holds(dir.path() / "cli.log", warning)) << cli.output();
  EXPECT_EQ(cli.output().find(warning), cli.output().rfind(warning)) << "one warning for the node, not one per "
                                                                        "association";
  EXPECT_EQ(cli.output().find("kcp-uot': the server ended"), std::string::npos);
}

TEST(SsUdpPlugins, AnExternalPluginInTcpAndUdpModeCarriesTheDatagrams) {
  const auto ss_server = dns_test::find_program("ss-server");
  KORU_REQUIRE_PEER(ss_server, "ss-server is needed (scripts/setup installs it)");
  KORU_REQUIRE_PEER(std::filesystem::exists("/usr/bin/python3"), "/usr/bin/python3 is not installed");
  dns_test::TempDir dir;
  UdpEcho echo;
  koru_cli_test::CountingServer web;
  const std::uint16_t ss_port = dns_test::free_port();
  auto ss = start_ss_server(*ss_server, dir, ss_port);
  ASSERT_TRUE(ss) << read_file(dir.path() / "ss.log");

  // External plugins run only from a provider that allows them. The node's
  // own server port is free: only the plugin reaches ss-server.
  const auto plugin = std::filesystem::absolute("data/sip003_relay.py");
  const auto plugin_log = dir.path() / "plugin.log";
  std::filesystem::create_directories(dir.path() / "home" / "koru");
  std::ofstream(dir.path() / "home" / "koru" / "nodes.yaml") << fmt::format(
      R"(proxies:
  - {{name: plugged, type: ss, server: 127.0.0.1, port: {}, cipher: aes-256-gcm, password: ss-pass, udp: true,
     plugin: {}, plugin-opts: "target=127.0.0.1:{};log={}", plugin-mode: tcp_and_udp}}
)",
      dns_test::free_port(), plugin.string(), ss_port, plugin_log.string());
  const auto document = dir.write("core.yaml", fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxy-providers:
  nodes: {{type: file, path: nodes.yaml, allow-external-plugin: true}}
proxy-groups:
  - {{name: via, type: select, use: [nodes]}}
rules:
  - MATCH,via
)",
                                                           dns_test::free_port()));
  Cli cli(document, dir.path() / "home", dir.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();

  Association association(*port, echo.port());
  ASSERT_TRUE(association.open());
  EXPECT_EQ(association.echoes(), kDatagrams) << cli.output();
  // One line per datagram the plugin carried.
  EXPECT_TRUE(holds(plugin_log, "udp\n", kDatagrams)) << read_file(plugin_log);
  // TCP goes through the plugin too.
  EXPECT_EQ(koru_cli_test::shell(fmt::format("curl -s --max-time 20 -x http://127.0.0.1:{} http://127.0.0.1:{}/",
                                             *port, web.port())),
            "hello")
      << cli.output();
  EXPECT_NE(read_file(plugin_log).find("tcp"), std::string::npos);
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

}  // namespace
