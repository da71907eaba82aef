// `koru-cli run` with VMess, VLESS, Shadowsocks and Trojan nodes whose smux
// block is on (smux, yamux and h2mux, bare, padded and with the bandwidth
// exchange; mux.cool), over bare TCP, TLS and WebSocket carriers, as a user
// would run them: curl downloads a file through the mixed port and a SOCKS5
// client sends UDP through it. Debian's v2ray is the server of every
// protocol; its routing sends the reserved carrier name to a freedom
// outbound redirected to the Go multiplexing server
// (koru-proxy/tests/support/mux_server), which opens each stream's
// destination on loopback; mux.cool carriers v2ray serves itself. The bytes
// arrive whole, every sing-mux stream is seen by the multiplexing server, and
// the rate each bandwidth exchange agreed reaches the carrier's TCP socket
// beneath whatever wraps it. A paused download holds none of its carrier's
// other streams back.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <asio.hpp>

#include "cli_process.hpp"
#include "socks_udp.hpp"
#include "koru_test/require_peer.hpp"
#include "paused_download.hpp"
#include "vmess_mux_peers.hpp"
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

// The peers every run shares: the file server, a UDP echo, the multiplexing
// server and v2ray with one inbound per way in.
class MuxRun : public ::testing::Test {
 protected:
  // One v2ray inbound per way in: bare VMess and VLESS, VMess over TLS,
  // VLESS over WebSocket, Shadowsocks, and Trojan over TLS.
  enum Inbound { kVmess, kVless, kVmessTls, kVlessWs, kShadowsocks, kTrojan, kInbounds };

  // One node: its way in, its protocol fields and its smux block.
  struct Row {
    const char* name;
    Inbound inbound;
    std::string node;
    std::string smux;
    bool brutal = false;
  };

  static inline const std::string kVmessNode = fmt::format("type: vmess, uuid: {}, cipher: aes-128-gcm", kUuid);
  static inline const std::string kVlessNode = fmt::format("type: vless, uuid: {}", kUuid);
  static inline const std::string kTls = "tls: true, servername: localhost, skip-cert-verify: true";
  static inline const std::string kSsNode = "type: ss, cipher: aes-128-gcm, password: ss-pass";
  static inline const std::string kTrojanNode =
      "type: trojan, password: trojan-pass, sni: localhost, skip-cert-verify: true";
  static inline const std::string kBrutal = "brutal-opts: {enabled: true, up: 100 Mbps, down: 100 Mbps}";

  void SetUp() override {
    KORU_REQUIRE_PEER(dns_test::find_program("curl"), "curl is not installed");
    KORU_REQUIRE_PEER(std::filesystem::exists("/usr/bin/v2ray"),
                      "v2ray is not installed (scripts/setup installs it)");
    KORU_REQUIRE_PEER(std::string_view(KORU_MUX_SERVER) != "" && std::filesystem::exists(KORU_MUX_SERVER),
                      "the Go multiplexing test server is not built (scripts/setup installs Go)");
    KORU_REQUIRE_PEER(dns_test::find_program("openssl"), "openssl is needed for the test certificate");
    ASSERT_TRUE(proxy_test::self_signed_pem(certs));
    const std::string tls_settings = fmt::format(
        R"("security": "tls", "tlsSettings": {{"certificates": [{{"certificateFile": "{}", "keyFile": "{}"}}]}})",
        (certs.path() / "cert.pem").string(), (certs.path() / "key.pem").string());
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
    sha = shell("sha256sum " + big.string() + " | cut -d' ' -f1");
    const auto port_file = dir.path() / "http.port";
    http = dns_test::Peer::start(
        {"/usr/bin/python3", "data/http_peer.py", port_file.string(), (dir.path() / "www").string()},
        dir.path() / "http.log");
    ASSERT_TRUE(http);
    for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(std::filesystem::exists(port_file));
    http_port = std::stoi(read_file(port_file));

    // A UDP echo on loopback, served on a thread of its own.
    udp_echo.emplace(udp_io, asio::ip::make_address("127.0.0.1"), "echo:");
    udp_thread = std::thread([this] { udp_io.run(); });

    mux_port = dns_test::free_port();
    mux_server = dns_test::Peer::start({KORU_MUX_SERVER, "-listen", fmt::format("127.0.0.1:{}", mux_port)},
                                       dir.path() / "mux_server.log");
    ASSERT_TRUE(mux_server);
    ASSERT_TRUE(dns_test::accepting(mux_port)) << read_file(dir.path() / "mux_server.log");

    std::set<std::uint16_t> taken{mux_port};
    for (auto& p : ports) {
      do p = dns_test::free_port();
      while (!taken.insert(p).second);
    }
    const std::string vmess_clients = fmt::format(R"({{"clients": [{{"id": "{}", "alterId": 0}}]}})", kUuid);
    const std::string vless_clients =
        fmt::format(R"({{"clients": [{{"id": "{}"}}], "decryption": "none"}})", kUuid);
    const auto v2conf = dir.path() / "v2ray.json";
    std::ofstream(v2conf) << fmt::format(R"({{
    "log": {{"loglevel": "warning"}},
    "inbounds": [
      {{"listen": "127.0.0.1", "port": {}, "protocol": "vmess", "settings": {}}},
      {{"listen": "127.0.0.1", "port": {}, "protocol": "vless", "settings": {}}},
      {{"listen": "127.0.0.1", "port": {}, "protocol": "vmess", "settings": {}, "streamSettings": {{{}}}}},
      {{"listen": "127.0.0.1", "port": {}, "protocol": "vless", "settings": {},
        "streamSettings": {{"network": "ws", "wsSettings": {{"path": "/vlws"}}}}}},
      {{"listen": "127.0.0.1", "port": {}, "protocol": "shadowsocks",
        "settings": {{"method": "aes-128-gcm", "password": "ss-pass", "network": "tcp,udp"}}}},
      {{"listen": "127.0.0.1", "port": {}, "protocol": "trojan",
        "settings": {{"clients": [{{"password": "trojan-pass"}}]}}, "streamSettings": {{{}}}}}
    ],
    "outbounds": [
      {{"protocol": "freedom", "tag": "direct"}},
      {{"protocol": "freedom", "tag": "to-mux", "settings": {{"redirect": "127.0.0.1:{}"}}}}
    ],
    "routing": {{"rules": [{{"type": "field", "domain": ["full:sp.mux.sing-box.arpa"], "outboundTag": "to-mux"}}]}}
  }})",
                                         ports[kVmess], vmess_clients, ports[kVless], vless_clients,
                                         ports[kVmessTls], vmess_clients, tls_settings, ports[kVlessWs],
                                         vless_clients, ports[kShadowsocks], ports[kTrojan], tls_settings,
                                         mux_port);
    v2ray =
        dns_test::Peer::start({"/usr/bin/v2ray", "-config", v2conf.string()}, dir.path() / "v2ray.log");
    ASSERT_TRUE(v2ray);
    for (auto p : ports) ASSERT_TRUE(dns_test::accepting(p)) << read_file(dir.path() / "v2ray.log");
  }

  void TearDown() override {
    udp_io.stop();
    if (udp_thread.joinable()) udp_thread.join();
  }

  // Each row's node through `koru-cli run`: two downloads at once on the
  // mixed port, then UDP records through its SOCKS5 side.
  void run_rows(std::span<const Row> rows) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const auto node = row.name;
      const auto document = dir.path() / fmt::format("core-{}.yaml", node);
      std::ofstream(document) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: {}
proxies:
  - {{name: {}, server: 127.0.0.1, port: {}, {}, udp: true,
     smux: {}}}
rules:
  - MATCH,{}
)",
                                             dns_test::free_port(), row.brutal ? "debug" : "warning", row.name,
                                             ports[row.inbound], row.node, row.smux, row.name);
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
      const koru_common::SocketAddr echo{asio::ip::make_address("127.0.0.1"), udp_echo->port()};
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
      if (row.brutal) {
        // This build's socket hook logs what it was handed: a socket, or none.
        const std::string out = cli.output();
        EXPECT_NE(out.find("brutal: TCP Brutal is only supported on Linux"), std::string::npos) << out;
        EXPECT_EQ(out.find("brutal: the carrier's dial connected no socket"), std::string::npos) << out;
      }
    }
  }

  std::string mux_log() const { return read_file(dir.path() / "mux_server.log"); }

  // A core whose one route is the row's node (`tag` names the file).
  std::filesystem::path row_document(const Row& row, std::string_view tag) {
    const auto document = dir.path() / fmt::format("core-{}-{}.yaml", tag, row.name);
    std::ofstream(document) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: info
proxies:
  - {{name: {}, server: 127.0.0.1, port: {}, {}, smux: {}}}
rules:
  - MATCH,{}
)",
                                           dns_test::free_port(), row.name, ports[row.inbound], row.node, row.smux,
                                           row.name);
    return document;
  }

  // Each row's node, one carrier: a download whose reader pauses after the
  // response head, then a live one beside it on the same carrier, which
  // must finish in its own time; then the paused one resumes and must
  // arrive whole. (smux and mux.cool have no per-stream window: the paused
  // stream's bytes wait in the core; yamux and h2mux stop the server.)
  void run_paused_beside_live(std::span<const Row> rows) {
    constexpr std::size_t kPausedBytes = 12u << 20;
    const auto paused_file = dir.path() / "www" / "paused.bin";
    koru_cli_test::write_random_file(paused_file, kPausedBytes);
    const std::string want = read_file(paused_file);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      Cli cli(row_document(row, "paused"), dir.path() / "home",
              dir.path() / fmt::format("cli-paused-{}.log", row.name));
      auto port = cli.wait_announced("mixed tcp");
      ASSERT_TRUE(port) << cli.output();
      koru_cli_test::PausedDownload paused(*port, static_cast<std::uint16_t>(http_port), "/file/paused.bin");
      const auto length = paused.head(20s);
      ASSERT_TRUE(length) << paused.error() << cli.output();
      EXPECT_EQ(*length, kPausedBytes);
      const std::string live = shell(fmt::format(
          "curl -sS --max-time 60 -x http://127.0.0.1:{} http://127.0.0.1:{}/file/big.bin | sha256sum | cut -d' ' "
          "-f1",
          *port, http_port));
      EXPECT_EQ(live, sha) << cli.output() << mux_log();
      const auto body = paused.resume(60s);
      ASSERT_TRUE(body) << paused.error() << cli.output();
      EXPECT_TRUE(*body == want) << "the paused download's bytes differ";
      const std::string out = cli.output();
      EXPECT_EQ(out.find("retiring stream"), std::string::npos) << out;
      EXPECT_EQ(out.find("saturated"), std::string::npos) << out;
      EXPECT_EQ(cli.terminate(), 0) << cli.output();
    }
  }

  // Each row's node, one carrier: six downloads whose readers pause after
  // the response head hold more than the session's bound between them; a
  // live download and a new request beside them must still be answered
  // whole (the paused streams give way, not the live one).
  void run_many_paused_beside_live(std::span<const Row> rows) {
    koru_cli_test::write_random_file(dir.path() / "www" / "many.bin", 40u << 20);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      Cli cli(row_document(row, "many-paused"), dir.path() / "home",
              dir.path() / fmt::format("cli-many-paused-{}.log", row.name));
      auto port = cli.wait_announced("mixed tcp");
      ASSERT_TRUE(port) << cli.output();
      std::vector<std::unique_ptr<koru_cli_test::PausedDownload>> paused;
      for (int i = 0; i < 6; ++i) {
        paused.push_back(std::make_unique<koru_cli_test::PausedDownload>(
            *port, static_cast<std::uint16_t>(http_port), "/file/many.bin"));
        ASSERT_TRUE(paused.back()->head(20s)) << paused.back()->error() << cli.output();
      }
      // The paused ones fill the session's bound and are retired.
      ASSERT_TRUE(cli.wait_output([](const std::string& out) {
        return koru_cli_test::count_of(out, "etiring stream") >= 4;
      })) << cli.output();
      const std::string live =
          shell(fmt::format("curl -sS --max-time 60 -x http://127.0.0.1:{} http://127.0.0.1:{}/file/big.bin "
                            "| sha256sum | cut -d' ' "
                            "-f1",
                            *port, http_port));
      EXPECT_EQ(live, sha) << cli.output() << mux_log();
      EXPECT_EQ(shell(fmt::format(
                    "curl -sS --max-time 20 -x http://127.0.0.1:{} http://127.0.0.1:{}/file/hello.txt", *port,
                    http_port)),
                "hello")
          << cli.output();
      EXPECT_EQ(cli.output().find("(0 bytes undelivered)"), std::string::npos) << cli.output();
      paused.clear();
      EXPECT_EQ(cli.terminate(), 0) << cli.output();
    }
  }

  dns_test::TempDir dir;
  proxy_test::TempDir certs;
  std::string sha;
  int http_port = 0;
  std::uint16_t mux_port = 0;
  std::uint16_t ports[kInbounds] = {};
  asio::io_context udp_io;
  asio::executor_work_guard<asio::io_context::executor_type> udp_work = asio::make_work_guard(udp_io);
  std::optional<proxy_test::UdpEcho> udp_echo;
  std::thread udp_thread;
  std::unique_ptr<dns_test::Peer> http, mux_server, v2ray;
};

// Each protocol of the set-up over bare VMess and VLESS carriers, bare and
// padded; a block without `protocol:` is h2mux.
TEST_F(MuxRun, SingMuxOverVmessAndVless) {
  const Row rows[] = {
      {"vm-smux", kVmess, kVmessNode, "{enabled: true, protocol: smux}"},
      {"vl-smux", kVless, kVlessNode, "{enabled: true, protocol: smux, max-connections: 1}"},
      {"vm-yamux", kVmess, kVmessNode, "{enabled: true, protocol: yamux}"},
      {"vl-h2mux", kVless, kVlessNode, "{enabled: true}"},
      {"vm-yamux-padded", kVmess, kVmessNode, "{enabled: true, protocol: yamux, padding: true}"},
      {"vl-h2mux-padded", kVless, kVlessNode, "{enabled: true, protocol: h2mux, padding: true}"},
  };
  run_rows(rows);
  const std::string log = mux_log();
  EXPECT_NE(log.find(fmt::format("stream tcp 127.0.0.1:{}", http_port)), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("stream udp 127.0.0.1:{}", udp_echo->port())), std::string::npos) << log;
}

// Shadowsocks and Trojan (over TLS) nodes name the reserved carrier in their
// own requests; v2ray routes it like any other destination.
TEST_F(MuxRun, SingMuxOverShadowsocksAndTrojan) {
  const Row rows[] = {
      {"ss-smux", kShadowsocks, kSsNode, "{enabled: true, protocol: smux}"},
      {"ss-h2mux-padded", kShadowsocks, kSsNode, "{enabled: true, padding: true}"},
      {"tj-yamux", kTrojan, kTrojanNode, "{enabled: true, protocol: yamux}"},
      {"tj-h2mux", kTrojan, kTrojanNode, "{enabled: true, max-connections: 1}"},
  };
  run_rows(rows);
  const std::string log = mux_log();
  EXPECT_NE(log.find(fmt::format("stream tcp 127.0.0.1:{}", http_port)), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("stream udp 127.0.0.1:{}", udp_echo->port())), std::string::npos) << log;
}

// The bandwidth exchange over every kind of carrier: bare TCP, TLS,
// WebSocket and a Trojan carrier over TLS. The agreed rate reaches the TCP
// socket beneath whatever wraps it.
TEST_F(MuxRun, BandwidthExchangeReachesTheSocketUnderEveryCarrier) {
  const Row rows[] = {
      {"vm-smux-padded-brutal", kVmess, kVmessNode,
       "{enabled: true, protocol: smux, padding: true, " + kBrutal + "}", true},
      {"vm-tls-yamux-brutal", kVmessTls, kVmessNode + ", " + kTls,
       "{enabled: true, protocol: yamux, " + kBrutal + "}", true},
      {"vl-ws-h2mux-brutal", kVlessWs, kVlessNode + ", network: ws, ws-opts: {path: /vlws}",
       "{enabled: true, " + kBrutal + "}", true},
      {"tj-smux-brutal", kTrojan, kTrojanNode, "{enabled: true, protocol: smux, " + kBrutal + "}", true},
  };
  run_rows(rows);
  // Each exchange reached the server with its receive rate.
  const std::string log = mux_log();
  std::size_t exchanges = 0;
  for (auto at = log.find("brutal: client receives 12500000 bytes/s"); at != std::string::npos;
       at = log.find("brutal: client receives 12500000 bytes/s", at + 1))
    ++exchanges;
  EXPECT_GE(exchanges, std::size(rows)) << log;
}

// v2ray itself serves mux.cool behind the Mux command.
TEST_F(MuxRun, MuxCoolOverVmessAndVless) {
  const Row rows[] = {
      {"vm-muxcool", kVmess, kVmessNode, "{enabled: true, protocol: muxcool}"},
      {"vl-muxcool", kVless, kVlessNode, "{enabled: true, protocol: muxcool, max-connections: 1}"},
  };
  run_rows(rows);
}

// One paused download beside a live one on the same carrier, for every
// protocol: smux, yamux, h2mux and mux.cool.
TEST_F(MuxRun, PausedDownloadHoldsNoSiblingBack) {
  const Row rows[] = {
      {"vm-smux-one", kVmess, kVmessNode, "{enabled: true, protocol: smux, max-connections: 1}"},
      {"vm-yamux-one", kVmess, kVmessNode, "{enabled: true, protocol: yamux, max-connections: 1}"},
      {"vl-h2mux-one", kVless, kVlessNode, "{enabled: true, max-connections: 1}"},
      {"vm-muxcool-one", kVmess, kVmessNode, "{enabled: true, protocol: muxcool, max-connections: 1}"},
  };
  run_paused_beside_live(rows);
}

// Six paused downloads on one carrier of the two protocols without a
// per-stream window, smux and mux.cool: a live download beside them still
// arrives whole.
TEST_F(MuxRun, PausedDownloadsPastTheSessionsBoundLeaveALiveOneWhole) {
  std::ofstream(dir.path() / "www" / "hello.txt") << "hello";
  const Row rows[] = {
      {"vm-smux-one", kVmess, kVmessNode, "{enabled: true, protocol: smux, max-connections: 1}"},
      {"vm-muxcool-one", kVmess, kVmessNode, "{enabled: true, protocol: muxcool, max-connections: 1}"},
  };
  run_many_paused_beside_live(rows);
}

// One carrier (max-connections: 1) carries a keep-alive HTTP connection and
// a UDP flow. A datagram larger than v2ray takes is the only thing lost: the
// carrier, the HTTP connection beside it and the flow itself go on.
TEST_F(MuxRun, MuxCoolADatagramThePeerCannotTakeLeavesTheCarrierAlone) {
  std::ofstream(dir.path() / "www" / "hello.txt") << "hello";
  const auto document = dir.path() / "core-big-datagram.yaml";
  std::ofstream(document) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: vm, server: 127.0.0.1, port: {}, {}, udp: true,
     smux: {{enabled: true, protocol: muxcool, max-connections: 1}}}}
rules:
  - MATCH,vm
)",
                                         dns_test::free_port(), ports[kVmess], kVmessNode);
  Cli cli(document, dir.path() / "home", dir.path() / "cli-big-datagram.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  const auto logs = [&] { return cli.output() + read_file(dir.path() / "v2ray.log"); };

  // The keep-alive connection: a CONNECT tunnel to the file server, one
  // request after another on it.
  asio::io_context io;
  asio::ip::tcp::socket http_conn(io);
  http_conn.connect({asio::ip::make_address("127.0.0.1"), *port});
  timeval tv{20, 0};
  ::setsockopt(http_conn.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto read_until = [&](std::string& got, std::string_view end) {
    char buf[4096];
    while (got.find(end) == std::string::npos) {
      const ssize_t n = ::recv(http_conn.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, std::size_t(n));
    }
    return true;
  };
  asio::write(http_conn, asio::buffer(fmt::format(
                             "CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", http_port)));
  std::string head;
  ASSERT_TRUE(read_until(head, "\r\n\r\n")) << logs();
  ASSERT_NE(head.find(" 200"), std::string::npos) << head;
  const auto get_hello = [&]() -> std::string {
    asio::error_code ec;
    asio::write(
        http_conn,
        asio::buffer(fmt::format("GET /file/hello.txt HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", http_port)),
        ec);
    if (ec) return "write: " + ec.message();
    std::string got;
    if (!read_until(got, "\r\n\r\nhello")) return "no answer: " + got;
    return "hello";
  };
  ASSERT_EQ(get_hello(), "hello") << logs();

  asio::ip::tcp::socket control(io);
  control.connect({asio::ip::make_address("127.0.0.1"), *port});
  const auto relay = koru_cli_test::udp_associate(control);
  ASSERT_TRUE(relay);
  auto udp = koru_cli_test::timed_udp_socket(io);
  const auto echoed = [&](std::size_t size) {
    const std::string payload(size, 'x');
    const auto back =
        koru_cli_test::exchange(udp, *relay, koru_cli_test::socks_datagram(udp_echo->port(), payload));
    return back.size() == 10 + 5 + size;
  };
  EXPECT_TRUE(echoed(1400)) << logs();
  // Its answer is 2048 bytes, the most v2ray carries back.
  EXPECT_TRUE(echoed(2043)) << logs();
  // Lost, as UDP may be; nothing else is.
  EXPECT_FALSE(echoed(4000)) << logs();
  EXPECT_TRUE(echoed(1400)) << logs();
  EXPECT_EQ(get_hello(), "hello") << logs();
  EXPECT_EQ(cli.output().find("mux.cool session closed"), std::string::npos) << logs();
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

// An h2mux server that breaks the protocol: the relay's warning names the
// error and why, as the GOAWAY the core ended the carrier with says.
TEST_F(MuxRun, AnH2muxServersProtocolErrorIsNamedInTheWarning) {
  const struct {
    const char* mode;
    const char* reason;
  } cases[] = {
      {"h2settings", "SETTINGS: invalid SETTINGS_ENBLE_PUSH (PROTOCOL_ERROR)"},
      {"h2bigframe", "too large frame size (FRAME_SIZE_ERROR)"},
      {"h2push", "PUSH_PROMISE: push disabled (PROTOCOL_ERROR)"},
      {"h2data0", "DATA: stream_id == 0 (PROTOCOL_ERROR)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The multiplexing server behind v2ray, on the same port, misbehaving.
    mux_server.reset();
    mux_server = dns_test::Peer::start(
        {KORU_MUX_SERVER, "-listen", fmt::format("127.0.0.1:{}", mux_port), "-misbehave", c.mode},
        dir.path() / "mux_server.log");
    ASSERT_TRUE(mux_server);
    ASSERT_TRUE(dns_test::accepting(mux_port)) << mux_log();
    const auto document = dir.path() / fmt::format("core-{}.yaml", c.mode);
    std::ofstream(document) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: vm, server: 127.0.0.1, port: {}, {}, smux: {{enabled: true, protocol: h2mux}}}}
rules:
  - MATCH,vm
)",
                                           dns_test::free_port(), ports[kVmess], kVmessNode);
    Cli cli(document, dir.path() / "home", dir.path() / fmt::format("cli-{}.log", c.mode));
    const auto port = cli.wait_announced("mixed tcp");
    ASSERT_TRUE(port) << cli.output();
    const std::string curl = shell(fmt::format(
        "curl -sS --max-time 10 -p -x http://127.0.0.1:{} http://127.0.0.1:{}/file/big.bin -o /dev/null 2>&1",
        *port, http_port));
    const std::string want = std::string("h2: protocol error from the server: ") + c.reason;
    EXPECT_TRUE(cli.wait_output([&](const std::string& out) { return out.find(want) != std::string::npos; }))
        << curl << cli.output();
    EXPECT_EQ(cli.terminate(), 0) << cli.output();
  }
}

// A yamux session over VMess that works: a stream whose destination closes
// without answering is named as the server's closing, without the hint of
// a refused client (the password was right: the session answered).
TEST_F(MuxRun, AStreamClosedOnASessionThatWorkedCarriesNoRefusalHint) {
  // A destination that reads what comes and closes without a word.
  asio::io_context io;
  asio::ip::tcp::acceptor closer(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t closer_port = closer.local_endpoint().port();
  std::thread closing([&] {
    for (int i = 0; i < 2; ++i) {
      asio::error_code ec;
      asio::ip::tcp::socket s(io);
      closer.accept(s, ec);
      if (ec) return;
      std::array<char, 256> buf{};
      (void)s.read_some(asio::buffer(buf), ec);
    }
  });
  const auto document = dir.path() / "core-closing.yaml";
  std::ofstream(document) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: vm, server: 127.0.0.1, port: {}, {}, smux: {{enabled: true, protocol: yamux, max-connections: 1}}}}
rules:
  - MATCH,vm
)",
                                         dns_test::free_port(), ports[kVmess], kVmessNode);
  Cli cli(document, dir.path() / "home", dir.path() / "cli-closing.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  for (int i = 0; i < 2; ++i)
    (void)shell(
        fmt::format("curl -s --max-time 10 -p -x http://127.0.0.1:{} http://127.0.0.1:{}/ -o /dev/null",
                    *port, closer_port));
  closing.join();
  const std::string closed = "the server closed the connection before sending anything back";
  EXPECT_TRUE(cli.wait_output([&](const std::string& out) { return out.find(closed) != std::string::npos; }))
      << cli.output();
  EXPECT_EQ(cli.output().find("wrong password or cipher"), std::string::npos) << cli.output();
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

}  // namespace
