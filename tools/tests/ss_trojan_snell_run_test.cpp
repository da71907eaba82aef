// `koru-cli run` with a Shadowsocks, a Trojan and a Snell node behind rules,
// as a new user would set it up: curl downloads a file through the mixed
// port (HTTP proxy and SOCKS5), a DST-PORT rule picks the node by the port of
// the loopback HTTP server asked for, and the node carries it: ss-server,
// Debian's trojan with a self-signed certificate, and a Snell server run in
// the test (it relays each request to its target). Each peer saw the
// connection meant for it, and the bytes arrive whole.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <koru_proxy/snell/stream.hpp>

#include "cli_process.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "trojan_peer.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::read_file;
namespace snell = koru_proxy::snell;

constexpr std::size_t kBytes = 24u << 20;  // 24 MiB
constexpr const char* kPsk = "snell-test-psk";

using koru_cli_test::shell;

// One direction of a Snell request: the client's data to the target until
// its zero chunk (then the target's write side is shut).
asio::awaitable<void> snell_upstream(snell::SnellStream& s, asio::ip::tcp::socket& target) {
  std::array<std::uint8_t, 16384> buf{};
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n || *n == 0) break;
    auto [ec, w] = co_await asio::async_write(target, asio::buffer(buf.data(), *n),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  asio::error_code ignored;
  target.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// The other direction: the target's bytes to the client until its end, then
// the server's zero chunk.
asio::awaitable<void> snell_downstream(snell::SnellStream& s, asio::ip::tcp::socket& target) {
  std::array<std::uint8_t, 16384> buf{};
  for (;;) {
    auto [ec, n] = co_await target.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    auto w = co_await koru_common::write_all(s, std::span(buf).first(n));
    if (!w) co_return;
  }
  (void)co_await s.write({});
  (void)co_await s.flush();
}

struct SnellLog {
  std::mutex mu;
  std::vector<std::string> targets;
};

// Serves the requests of one Snell v4 connection, one after the other: the
// request header, a connection to its target, the reply byte, then both
// directions until each side's end.
asio::awaitable<void> snell_serve(asio::ip::tcp::socket socket, SnellLog& log) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  snell::SnellStream s(std::make_unique<koru_common::TcpProxyStream>(std::move(socket)), kPsk, snell::Framing::V4);
  for (;;) {
    std::array<std::uint8_t, 512> head{};
    auto n = co_await s.read(head);
    if (!n || *n < 4 || head[0] != 0x01 || *n < 4u + head[3] + 2) co_return;
    const std::string host(reinterpret_cast<const char*>(head.data()) + 4, head[3]);
    const std::uint16_t port = static_cast<std::uint16_t>(head[4 + head[3]] << 8 | head[5 + head[3]]);
    {
      std::lock_guard lock(log.mu);
      log.targets.push_back(fmt::format("{}:{}", host, port));
    }
    asio::ip::tcp::socket target(ex);
    asio::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) co_return;
    auto [connect_ec] = co_await target.async_connect({address, port}, asio::experimental::as_tuple(asio::use_awaitable));
    if (connect_ec) co_return;
    const std::uint8_t ok[] = {0x00};
    if (!co_await koru_common::write_all(s, ok)) co_return;
    co_await (snell_upstream(s, target) && snell_downstream(s, target));
  }
}

asio::awaitable<void> snell_accept(asio::ip::tcp::acceptor& acceptor, SnellLog& log) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), snell_serve(std::move(socket), log), asio::detached);
  }
}

// The Snell server on its own thread, stopped with the object.
class SnellServer {
 public:
  SnellServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, snell_accept(acceptor_, log_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SnellServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> targets() {
    std::lock_guard lock(log_.mu);
    return log_.targets;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  SnellLog log_;
  std::thread thread_;
};

TEST(SsTrojanSnellRun, CurlReachesEachNodeByItsRule) {
  KORU_REQUIRE_PEER(dns_test::find_program("curl"), "curl is not installed");
  const auto ss_server = dns_test::find_program("ss-server");
  const auto trojan = dns_test::find_program("trojan");
  const auto openssl = dns_test::find_program("openssl");
  KORU_REQUIRE_PEER(ss_server && trojan && openssl,
                    "ss-server, trojan and openssl are needed (scripts/setup installs them)");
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

  // One HTTP server per node: the rules route by the destination port.
  const char* nodes[] = {"ss", "tj", "sn"};
  std::vector<std::unique_ptr<dns_test::Peer>> http;
  std::vector<int> http_ports;
  for (const char* node : nodes) {
    const auto port_file = dir.path() / fmt::format("http-{}.port", node);
    http.push_back(dns_test::Peer::start(
        {"/usr/bin/python3", "data/http_peer.py", port_file.string(), (dir.path() / "www").string()},
        dir.path() / fmt::format("http-{}.log", node)));
    ASSERT_TRUE(http.back());
    for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(std::filesystem::exists(port_file));
    http_ports.push_back(std::stoi(read_file(port_file)));
  }

  const std::uint16_t ss_port = dns_test::free_port();
  auto ss = dns_test::Peer::start({*ss_server, "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", "ss-pass", "-m",
                                   "aes-256-gcm", "-v"},
                                  dir.path() / "ss.log");
  ASSERT_TRUE(ss);

  auto tj = koru_cli_test::start_trojan(*trojan, *openssl, dir, "trojan-pass", http_ports[0], {ss_port});
  ASSERT_TRUE(tj);
  const std::uint16_t trojan_port = tj->port;

  SnellServer snell_server;

  const auto document = dir.path() / "core.yaml";
  std::ofstream(document) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: ss, type: ss, server: 127.0.0.1, port: {}, cipher: aes-256-gcm, password: ss-pass}}
  - {{name: tj, type: trojan, server: 127.0.0.1, port: {}, password: trojan-pass, sni: localhost, skip-cert-verify: true}}
  - {{name: sn, type: snell, server: 127.0.0.1, port: {}, psk: {}, version: 4}}
rules:
  - DST-PORT,{},ss
  - DST-PORT,{},tj
  - DST-PORT,{},sn
  - MATCH,REJECT
)",
                                         dns_test::free_port(), ss_port, trojan_port, snell_server.port(), kPsk,
                                         http_ports[0], http_ports[1], http_ports[2]);
  Cli cli(document, dir.path() / "home", dir.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();

  for (std::size_t i = 0; i < 3; ++i) {
    for (const std::string& proxy : {fmt::format("-x http://127.0.0.1:{}", *port),
                                     fmt::format("--socks5-hostname 127.0.0.1:{}", *port)}) {
      SCOPED_TRACE(fmt::format("{} {}", nodes[i], proxy));
      EXPECT_EQ(shell(fmt::format("curl -sS --max-time 60 {} http://127.0.0.1:{}/file/big.bin | sha256sum | "
                                  "cut -d' ' -f1",
                                  proxy, http_ports[i])),
                sha)
          << cli.output() << read_file(dir.path() / "ss.log") << read_file(dir.path() / "trojan.log");
    }
  }
  // Each peer carried the connections meant for it.
  const std::string trojan_log = read_file(dir.path() / "trojan.log");
  EXPECT_NE(trojan_log.find(fmt::format("requested connection to 127.0.0.1:{}", http_ports[1])), std::string::npos)
      << trojan_log;
  EXPECT_EQ(trojan_log.find(fmt::format("requested connection to 127.0.0.1:{}", http_ports[0])), std::string::npos);
  const std::string ss_log = read_file(dir.path() / "ss.log");
  EXPECT_NE(ss_log.find(fmt::format("127.0.0.1:{}", http_ports[0])), std::string::npos) << ss_log;
  EXPECT_EQ(ss_log.find(fmt::format("127.0.0.1:{}", http_ports[1])), std::string::npos) << ss_log;
  const std::string sn_target = fmt::format("127.0.0.1:{}", http_ports[2]);
  EXPECT_EQ(snell_server.targets(), (std::vector<std::string>{sn_target, sn_target}));
  // A port no rule names is refused.
  EXPECT_NE(shell(fmt::format("curl -s --max-time 20 --socks5-hostname 127.0.0.1:{} http://127.0.0.1:{}/ >/dev/null; "
                              "echo $?",
                              *port, dns_test::free_port())),
            "0");
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

}  // namespace
