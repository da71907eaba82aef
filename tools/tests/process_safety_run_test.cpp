// `koru-cli run` against clients that misbehave and mistakes a newcomer
// makes: clients that reset stalled downloads must end their own connection,
// never the process; a mixed port that another program holds fails the start
// with the port in the message.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "loopback_peers.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;

using koru_cli_test::listen_loopback;

// A source that writes to every accepted connection until the connection
// fails: a download that never ends by itself.
class EndlessSource {
 public:
  EndlessSource() {
    fd_ = listen_loopback(port_);
    if (fd_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~EndlessSource() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : writers_) t.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  bool ok() const { return fd_ >= 0; }
  // Connections whose download has backed up to this source at least once.
  int stalled() const { return stalled_.load(); }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      writers_.emplace_back([this, c] {
        std::array<char, 65536> block{};
        bool stalled = false;
        while (!stop_) {
          pollfd w{c, POLLOUT, 0};
          if (::poll(&w, 1, 10) <= 0) {
            // Nothing moved for a while: the reader at the far end is not reading.
            if (!stalled) stalled_.fetch_add(1);
            stalled = true;
            continue;
          }
          if (::send(c, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
        }
        ::close(c);
      });
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> stalled_{0};
  std::thread acceptor_;
  std::vector<std::thread> writers_;  // touched by the acceptor thread only, until the join
};

bool send_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool recv_all(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A SOCKS5 CONNECT through the core to 127.0.0.1:`to`; the connected socket,
// or -1.
int socks5_connect(std::uint16_t proxy, std::uint16_t to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(proxy);
  const unsigned char hello[] = {5, 1, 0};
  unsigned char chosen[2] = {};
  const unsigned char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(to >> 8),
                                   static_cast<unsigned char>(to & 0xff)};
  unsigned char reply[10] = {};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || !send_all(fd, hello, sizeof hello) ||
      !recv_all(fd, chosen, sizeof chosen) || chosen[1] != 0 || !send_all(fd, request, sizeof request) ||
      !recv_all(fd, reply, sizeof reply) || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes with a reset (linger 0) instead of a FIN.
void reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

class ProcessSafety : public ::testing::Test {
 protected:
  std::unique_ptr<Cli> start(std::uint16_t mixed_port, const char* log) {
    std::filesystem::create_directories(dir_.path() / "home");
    const auto document = dir_.write("core.yaml", fmt::format(R"(mixed-port: {}
mode: rule
log-level: error
rules:
  - MATCH,DIRECT
)",
                                                               mixed_port));
    return std::make_unique<Cli>(document, dir_.path() / "home", dir_.path() / log);
  }

  dns_test::TempDir dir_;
};

// Clients that stop reading a download and then reset their socket: the
// relay's next write to them fails with EPIPE, which must end that
// connection and nothing else.
TEST_F(ProcessSafety, ClientsResettingStalledDownloadsLeaveTheProcessServing) {
  EndlessSource source;
  ASSERT_TRUE(source.ok());
  auto cli = start(dns_test::free_port(), "cli.log");
  const auto port = cli->wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli->output();
  constexpr int kRounds = 100, kClients = 50;
  std::vector<char> sink(64 * 1024);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<int> clients(kClients, -1);
    {
      std::vector<std::jthread> connecting;
      for (int i = 0; i < kClients; ++i)
        connecting.emplace_back([&, i] { clients[i] = socks5_connect(*port, source.port()); });
    }
    for (int i = 0; i < kClients; ++i)
      ASSERT_GE(clients[i], 0) << "round " << round << ", client " << i << ": the core stopped answering\n"
                               << cli->output();
    // Each takes the start of its download, then stops reading until the
    // road has backed up to the source: the relay waits to write to the
    // client, and the reset lands on that wait.
    for (const int fd : clients) ASSERT_GT(::recv(fd, sink.data(), sink.size(), 0), 0);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (source.stalled() < (round + 1) * kClients && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(2ms);
    ASSERT_GE(source.stalled(), (round + 1) * kClients) << "round " << round << ": downloads did not back up";
    for (const int fd : clients) reset(fd);
    ASSERT_TRUE(cli->running()) << "round " << round << ": the core ended\n" << cli->output();
  }
  // The next client is served at once.
  const int fd = socks5_connect(*port, source.port());
  ASSERT_GE(fd, 0) << cli->output();
  EXPECT_GT(::recv(fd, sink.data(), sink.size(), 0), 0);
  reset(fd);
  EXPECT_EQ(cli->terminate(), std::optional<int>(0)) << cli->output();
}

TEST_F(ProcessSafety, ATakenMixedPortFailsTheStartNamingThePort) {
  std::uint16_t taken = 0;
  const int holder = listen_loopback(taken);
  ASSERT_GE(holder, 0);
  auto cli = start(taken, "taken.log");
  EXPECT_EQ(cli->terminate(0, 30s), std::optional<int>(1)) << cli->output();
  EXPECT_NE(cli->output().find(fmt::format("cannot listen on tcp 127.0.0.1:{}: Address already in use", taken)),
            std::string::npos)
      << cli->output();
  EXPECT_EQ(cli->output().find("ready\n"), std::string::npos) << cli->output();
  ::close(holder);
}

// The output and the exit code of koru-cli with these arguments.
std::pair<std::string, int> cli_output(const std::string& args) {
  return koru_cli_test::command(fmt::format("{} {} 2>&1", KORU_CLI_PATH, args));
}

TEST(CliUsage, HelpAndVersionAnswerAndExitZeroWhileAMistakeExitsTwo) {
  for (const char* flag : {"--help", "-h"}) {
    const auto [out, code] = cli_output(flag);
    EXPECT_EQ(code, 0) << flag;
    EXPECT_EQ(out.rfind("usage: koru-cli check FILE", 0), 0u) << out;
    EXPECT_NE(out.find("koru-cli run FILE"), std::string::npos) << out;
  }
  const auto [version, version_code] = cli_output("--version");
  EXPECT_EQ(version_code, 0);
  EXPECT_TRUE(std::regex_match(version, std::regex("koru-cli [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version;
  for (const char* args : {"", "frobnicate", "run", "check a b"}) {
    const auto [out, code] = cli_output(args);
    EXPECT_EQ(code, 2) << args;
    EXPECT_EQ(out.rfind("usage: ", 0), 0u) << out;
  }
}

}  // namespace
