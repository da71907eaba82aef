// `koru-cli run` with a Shadowsocks node to ss-server, connections held idle
// through the mixed port (SOCKS5) to a loopback server that speaks first:
// the clients never write, so the core sends each request header alone after
// the silence while its relay waits for the server's bytes without reading;
// every client gets the greeting, then an echo of what it writes at last.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "loopback_peers.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::read_file;
using koru_cli_test::read_some;
using koru_cli_test::socks_connect;
using koru_cli_test::write_text;

constexpr std::string_view kGreeting = "greetings from the server\n";

// Greets each connection, then echoes it until its end; one thread a
// connection.
class GreetingServer {
 public:
  GreetingServer() {
    fd_ = koru_cli_test::listen_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~GreetingServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : served_) t.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      const int c = koru_cli_test::accept_within(fd_, 50);
      if (c < 0) continue;
      served_.emplace_back([this, c] {
        if (write_text(c, kGreeting)) {
          char buf[256];
          while (!stop_) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 50) == 0) continue;
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0 || !write_text(c, std::string_view(buf, std::size_t(n)))) break;
          }
        }
        ::close(c);
      });
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> served_;
};

TEST(SsIdleRun, SilentClientsGetTheServersGreetingThroughShadowsocks) {
  const auto ss_server = dns_test::find_program("ss-server");
  KORU_REQUIRE_PEER(ss_server, "ss-server is not installed (scripts/setup installs shadowsocks-libev)");
  dns_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");
  const std::uint16_t ss_port = dns_test::free_port();
  auto ss = dns_test::Peer::start(
      {*ss_server, "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", "ss-pass", "-m", "aes-128-gcm"},
      dir.path() / "ss.log");
  ASSERT_TRUE(ss);
  GreetingServer server;
  const auto document = dir.path() / "core.yaml";
  std::ofstream(document) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: ss, type: ss, server: 127.0.0.1, port: {}, cipher: aes-128-gcm, password: ss-pass}}
rules:
  - MATCH,ss
)",
                                         dns_test::free_port(), ss_port);
  Cli cli(document, dir.path() / "home", dir.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();

  // Several at once, none writing: each waits on its own.
  std::vector<int> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(socks_connect(*port, server.port()));
    ASSERT_GE(clients.back(), 0) << cli.output() << read_file(dir.path() / "ss.log");
  }
  for (const int fd : clients) {
    EXPECT_EQ(read_some(fd, kGreeting.size(), 10s), kGreeting) << cli.output() << read_file(dir.path() / "ss.log");
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::string text = fmt::format("late words {}", i);
    ASSERT_TRUE(write_text(clients[i], text));
    EXPECT_EQ(read_some(clients[i], text.size(), 10s), text);
    ::close(clients[i]);
  }
  EXPECT_TRUE(cli.running()) << cli.output();
}

}  // namespace
