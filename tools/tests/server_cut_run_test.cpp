// `koru-cli run` passing on how a connection's server side ended: through a
// DIRECT rule, a Shadowsocks node (Debian's ss-server) and a VMess node
// (Debian's v2ray), reached
// over the mixed port by SOCKS5 and by HTTP CONNECT. The server sends its
// bytes, waits until the client has had them all (the client says so with
// one byte), then ends: with a reset (SO_LINGER 0) or a plain close. The
// client gets every byte, then a reset where the server's side was cut and
// a clean end of stream where it ended. For a node the cut is on the
// node's own connection (a forwarder in front of the node's server resets
// it once the destination has gone), as when the node's server or a link to
// it breaks off.

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "koru_test/require_peer.hpp"
#include "loopback_peers.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::read_file;

constexpr std::size_t kBytes = 256 * 1024;

void close_with_reset(int fd) {
  const linger abort_on_close{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(fd);
}

bool readable(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, wait_ms) > 0;
}

// Accepts connections in a thread of its own and serves each in turn.
class LoopbackServer {
 public:
  LoopbackServer() { fd_ = koru_cli_test::listen_loopback(port_); }
  virtual ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }

 protected:
  virtual void serve(int fd) = 0;
  // Derived classes start the thread once they are built and stop it
  // before they go.
  void start() {
    if (fd_ >= 0) thread_ = std::thread([this] { accept_loop(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::atomic<bool> stop_{false};

 private:
  void accept_loop() {
    while (!stop_) {
      const int c = koru_cli_test::accept_within(fd_, 100);
      if (c >= 0) serve(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Sends kBytes, waits (10 s at most) for the client's one byte, then resets
// or closes.
class CuttingServer final : public LoopbackServer {
 public:
  explicit CuttingServer(bool reset) : reset_(reset) { start(); }
  ~CuttingServer() override { stop(); }

 private:
  void serve(int fd) override {
    const std::string bytes(kBytes, 'y');
    bool sent = true;
    for (std::size_t at = 0; sent && at < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      sent = n > 0;
      at += sent ? std::size_t(n) : 0;
    }
    char ack = 0;
    if (sent && readable(fd, 10000)) (void)::read(fd, &ack, 1);
    if (reset_)
      close_with_reset(fd);
    else
      ::close(fd);
  }
  bool reset_;
};

// Passes each connection on to `target` both ways, one at a time. Once the
// target's side ends (or fails) the client's side is reset (`reset`) or
// half-closed; the connection is over once both sides have ended.
class Forwarder final : public LoopbackServer {
 public:
  Forwarder(std::uint16_t target, bool reset) : target_(target), reset_(reset) { start(); }
  ~Forwarder() override { stop(); }

 private:
  void serve(int client) override {
    const int server = koru_cli_test::connect_loopback(target_);
    if (server < 0) {
      close_with_reset(client);
      return;
    }
    bool client_open = true, server_open = true;
    char buf[16384];
    while (!stop_ && (client_open || server_open)) {
      pollfd p[2] = {{client_open ? client : -1, POLLIN, 0}, {server_open ? server : -1, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      if (p[0].revents != 0) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n > 0) {
          (void)::send(server, buf, std::size_t(n), MSG_NOSIGNAL);
        } else {
          client_open = false;
          ::shutdown(server, SHUT_WR);
        }
      }
      if (p[1].revents != 0) {
        const ssize_t n = ::read(server, buf, sizeof buf);
        if (n > 0) {
          (void)::send(client, buf, std::size_t(n), MSG_NOSIGNAL);
        } else if (reset_) {
          break;
        } else {
          server_open = false;
          ::shutdown(client, SHUT_WR);
        }
      }
    }
    if (reset_)
      close_with_reset(client);
    else
      ::close(client);
    ::close(server);
  }
  std::uint16_t target_;
  bool reset_;
};

// An HTTP CONNECT to 127.0.0.1:`port` through the proxy; the socket once
// the proxy answered 200, else -1.
int http_connect(std::uint16_t proxy, std::uint16_t port) {
  const int fd = koru_cli_test::connect_loopback(proxy);
  if (fd < 0) return -1;
  if (!koru_cli_test::write_text(
          fd, fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", port))) {
    ::close(fd);
    return -1;
  }
  // One byte at a time up to the head's end, so nothing of the tunnel is
  // taken with it.
  const std::string reply = koru_cli_test::read_while_not<1>(
      fd, [](const std::string& got) { return got.ends_with("\r\n\r\n"); }, 10s);
  if (!reply.starts_with("HTTP/1.1 200")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Ending {
  std::size_t bytes = 0;
  int error = 0;  // errno of the read that ended it; 0 for an end of stream
  bool timed_out = false;
};

// Reads kBytes, sends the byte that lets the server end, then reads on
// until the connection ends.
Ending read_to_end(int fd) {
  Ending e;
  char buf[65536];
  bool acked = false;
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    if (!acked && e.bytes >= kBytes) {
      acked = koru_cli_test::write_text(fd, "k");
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(fd, int(left.count()))) {
      e.timed_out = true;
      return e;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      e.error = errno;
      return e;
    }
    if (n == 0) return e;
    e.bytes += std::size_t(n);
  }
}

enum class Node { Direct, Shadowsocks, Vmess };

struct Case {
  const char* name;
  Node node;
  bool reset;  // else a plain close
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ServerCutRun : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "home");
    std::string proxies = "proxies: []\n";
    std::string target = "DIRECT";
    // Through the node the destination always ends cleanly; the node's
    // connection is what is cut.
    destination_.emplace(GetParam().reset && GetParam().node == Node::Direct);
    if (GetParam().node == Node::Shadowsocks) {
      const auto ss_server = dns_test::find_program("ss-server");
      KORU_REQUIRE_PEER(ss_server, "ss-server is not installed (scripts/setup installs shadowsocks-libev)");
      const std::uint16_t ss_port = dns_test::free_port();
      ss_ = dns_test::Peer::start({*ss_server, "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k",
                                   "ss-pass", "-m", "aes-128-gcm"},
                                  dir_.path() / "ss.log");
      ASSERT_TRUE(ss_);
      ASSERT_TRUE(dns_test::accepting(ss_port)) << read_file(dir_.path() / "ss.log");
      forwarder_.emplace(ss_port, GetParam().reset);
      proxies = fmt::format(
          "proxies:\n  - {{name: ss, type: ss, server: 127.0.0.1, port: {}, cipher: aes-128-gcm, password: "
          "ss-pass}}\n",
          forwarder_->port());
      target = "ss";
    } else if (GetParam().node == Node::Vmess) {
      KORU_REQUIRE_PEER(std::filesystem::exists("/usr/bin/v2ray"),
                        "v2ray is not installed (scripts/setup installs it)");
      const std::uint16_t vmess_port = dns_test::free_port();
      constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
      const auto v2conf = dir_.path() / "v2ray.json";
      std::ofstream(v2conf) << fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [
    {{"listen": "127.0.0.1", "port": {}, "protocol": "vmess", "settings": {{"clients": [{{"id": "{}", "alterId": 0}}]}}}}
  ],
  "outbounds": [{{"protocol": "freedom"}}]
}})",
                                           vmess_port, kUuid);
      ss_ = dns_test::Peer::start({"/usr/bin/v2ray", "-config", v2conf.string()}, dir_.path() / "ss.log");
      ASSERT_TRUE(ss_);
      ASSERT_TRUE(dns_test::accepting(vmess_port)) << read_file(dir_.path() / "ss.log");
      forwarder_.emplace(vmess_port, GetParam().reset);
      proxies = fmt::format(
          "proxies:\n  - {{name: vm, type: vmess, server: 127.0.0.1, port: {}, uuid: {}, cipher: "
          "aes-128-gcm}}\n",
          forwarder_->port(), kUuid);
      target = "vm";
    }
    const auto document = dir_.path() / "core.yaml";
    std::ofstream(document) << fmt::format(
        "mixed-port: {}\nmode: rule\nlog-level: debug\n{}rules:\n  - MATCH,{}\n", dns_test::free_port(),
        proxies, target);
    cli_.emplace(document, dir_.path() / "home", dir_.path() / "cli.log");
    const auto port = cli_->wait_announced("mixed tcp");
    ASSERT_TRUE(port) << cli_->output();
    mixed_port_ = *port;
  }

  std::string logs() { return cli_->output() + read_file(dir_.path() / "ss.log"); }

  dns_test::TempDir dir_;
  std::unique_ptr<dns_test::Peer> ss_;  // the node's server (its log in ss.log)
  std::optional<CuttingServer> destination_;
  std::optional<Forwarder> forwarder_;
  std::optional<Cli> cli_;
  std::uint16_t mixed_port_ = 0;
};

TEST_P(ServerCutRun, TheClientSeesTheServerSidesEndingAsItWas) {
  for (const bool socks : {true, false}) {
    SCOPED_TRACE(socks ? "SOCKS5" : "HTTP CONNECT");
    const int fd = socks ? koru_cli_test::socks_connect(mixed_port_, destination_->port())
                         : http_connect(mixed_port_, destination_->port());
    ASSERT_GE(fd, 0) << logs();
    const Ending e = read_to_end(fd);
    ::close(fd);
    EXPECT_FALSE(e.timed_out) << logs();
    EXPECT_EQ(e.bytes, kBytes) << logs();
    if (GetParam().reset)
      EXPECT_EQ(e.error, ECONNRESET) << "errno " << e.error << " (0: a clean end)\n" << logs();
    else
      EXPECT_EQ(e.error, 0) << "errno " << e.error << "\n" << logs();
  }
  EXPECT_TRUE(cli_->running()) << logs();
}

const Case kCases[] = {
    {"direct_reset", Node::Direct, true},
    {"direct_close", Node::Direct, false},
    {"shadowsocks_reset", Node::Shadowsocks, true},
    {"shadowsocks_close", Node::Shadowsocks, false},
    {"vmess_reset", Node::Vmess, true},
    {"vmess_close", Node::Vmess, false},
};

INSTANTIATE_TEST_SUITE_P(Endings, ServerCutRun, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& c) { return std::string(c.param.name); });

}  // namespace
