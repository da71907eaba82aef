// `koru-cli run` on a document whose MATCH names a proxy that is not there: a
// mistyped name, or a Shadowsocks entry the load dropped for its cipher. curl
// asks through the mixed port (HTTP proxy and SOCKS5) for a loopback HTTP
// server: the connection is refused and the server never sees it, while a
// DIRECT rule before MATCH still reaches a second server. `koru-cli check` on
// the same document names the rule and the target and still ends with ok.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;

// A loopback HTTP server that counts the connections it accepted and
// answers each with a short 200.
class CountingServer {
 public:
  CountingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CountingServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  CountingServer(const CountingServer&) = delete;
  CountingServer& operator=(const CountingServer&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      // Read the request head (bounded), answer, close.
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, std::size_t(n));
      }
      const std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A command's standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  int status = -1;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    status = ::pclose(p);
  }
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class RoutingSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    KORU_REQUIRE_PEER(dns_test::find_program("curl"), "curl is not installed (scripts/setup installs it)");
    ASSERT_NE(target_.port(), 0);
    ASSERT_NE(control_.port(), 0);
    std::filesystem::create_directories(dir_.path() / "home");
  }

  // A document: the control server's port goes DIRECT, everything else to
  // MATCH's `target`; `proxies` is the proxies section.
  std::filesystem::path document(std::string_view proxies, std::string_view target) {
    const auto path = dir_.path() / "core.yaml";
    std::ofstream(path) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
{}
rules:
  - DST-PORT,{},DIRECT
  - MATCH,{}
)",
                                       dns_test::free_port(), proxies, control_.port(), target);
    return path;
  }

  // Runs the document and asks curl for both servers over both protocols.
  void expect_rejected(const std::filesystem::path& doc, std::string_view warning) {
    Cli cli(doc, dir_.path() / "home", dir_.path() / "cli.log");
    const auto port = cli.wait_announced("mixed tcp");
    ASSERT_TRUE(port) << cli.output();
    const std::string via[] = {fmt::format("-x http://127.0.0.1:{}", *port),
                               fmt::format("--socks5 127.0.0.1:{}", *port),
                               fmt::format("--socks5-hostname 127.0.0.1:{}", *port)};
    int control_expected = 0;
    for (const auto& v : via) {
      SCOPED_TRACE(v);
      const auto ask = [&](std::uint16_t server) {
        return run(fmt::format("curl -sf --max-time 10 {} http://127.0.0.1:{}/ 2>/dev/null", v, server));
      };
      const auto [refused, refused_status] = ask(target_.port());
      EXPECT_NE(refused_status, 0) << refused;  // the proxy refused: an error, or an HTTP error status (-f)
      EXPECT_NE(refused, "hello");
      const auto [allowed, allowed_status] = ask(control_.port());
      EXPECT_EQ(allowed_status, 0);
      EXPECT_EQ(allowed, "hello");
      ++control_expected;
    }
    // Not one connection reached the server behind the absent target.
    EXPECT_EQ(target_.accepted(), 0);
    EXPECT_EQ(control_.accepted(), control_expected);
    EXPECT_EQ(cli.terminate(), 0) << cli.output();
    const std::string out = cli.output();
    EXPECT_NE(out.find(std::string(warning)), std::string::npos) << out;

    // check: the same warning, then ok, exit 0.
    const auto [checked, status] = run(fmt::format("{} check {} 2>&1", KORU_CLI_PATH, doc.string()));
    EXPECT_EQ(status, 0) << checked;
    EXPECT_NE(checked.find(std::string(warning) + "\n"), std::string::npos) << checked;
    EXPECT_TRUE(checked.ends_with("\nok\n")) << checked;
  }

  dns_test::TempDir dir_;
  CountingServer target_, control_;
};

TEST_F(RoutingSafety, MatchNamingAMistypedNodeRejects) {
  const auto doc =
      document("proxies:\n  - {name: node-x, type: socks5, server: 127.0.0.1, port: 1080}", "node-y");
  expect_rejected(
      doc, "rule MATCH targets 'node-y', which is not a proxy or group; it will reject its connections");
}

TEST_F(RoutingSafety, MatchNamingADroppedNodeRejects) {
  const auto doc = document(
      "proxies:\n  - {name: node-ss, type: ss, server: 127.0.0.1, port: 8388, cipher: rc4-md5, password: x}",
      "node-ss");
  expect_rejected(doc,
                  "rule MATCH targets 'node-ss', which was dropped above; it will reject its connections");
  const auto [checked, status] = run(fmt::format("{} check {} 2>&1", KORU_CLI_PATH, doc.string()));
  EXPECT_NE(
      checked.find("Failed to parse proxy 'node-ss': ss: cipher 'rc4-md5' is not supported; the entry is "
                   "dropped\n"),
      std::string::npos)
      << checked;
}

}  // namespace
