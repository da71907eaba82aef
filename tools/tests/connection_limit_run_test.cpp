// The mixed port's connection limit from outside, on both doors (`koru-cli
// run` and the engine's embedded start): the document's "max-connections"
// holds; clients that connect and never finish their handshake hold no
// place; with every place taken by an idle tunnel, the next SOCKS5 client
// hears a general failure and the next HTTP client a 503 at once, and the
// warning names the limit and the key that raises it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"

namespace {

using koru_cli_test::Cli;
using koru_cli_test::Door;
using koru_cli_test::kDoors;

constexpr int kLimit = 300;

// A loopback connection to `port` whose reads wait at most 5 s; -1 when it
// failed.
int dial(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

// Up to `n` bytes: fewer when the peer closes or 5 s pass without any.
std::string read_up_to(int fd, std::size_t n) {
  std::string out;
  char buf[512];
  while (out.size() < n) {
    const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, std::size_t(got));
  }
  return out;
}

// A SOCKS5 CONNECT to 127.0.0.1:`to` on the open connection: the reply code
// (0 success, 1 general failure), or -1 when no whole reply came.
int socks_connect(int fd, std::uint16_t to) {
  const std::array<unsigned char, 13> hello{5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(to >> 8),
                                            static_cast<unsigned char>(to & 0xFF)};
  if (::write(fd, hello.data(), hello.size()) != ssize_t(hello.size())) return -1;
  const std::string reply = read_up_to(fd, 12);
  if (reply.size() != 12 || reply[0] != 5 || reply[1] != 0 || reply[2] != 5) return -1;
  return static_cast<unsigned char>(reply[3]);
}

class ConnectionLimit : public ::testing::TestWithParam<Door> {
 protected:
  void SetUp() override {
    // Room for the test's own ends and the door's (it inherits the limit).
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    std::filesystem::create_directories(dir_.path() / "home");
  }
  void TearDown() override {
    for (const int fd : open_) ::close(fd);
    if (destination_ >= 0) ::close(destination_);
  }
  int keep(int fd) {
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }

  dns_test::TempDir dir_;
  std::vector<int> open_;
  int destination_ = -1;
};

TEST_P(ConnectionLimit, PastTheDocumentsLimitAClientIsAnsweredAtOnce) {
  // The tunnels' destination: the kernel completes connections nobody accepts.
  std::uint16_t to = 0;
  destination_ = koru_cli_test::listen_loopback(to);
  ASSERT_GE(destination_, 0);
  const auto path = dir_.write("core.yaml", fmt::format(R"(mixed-port: {}
max-connections: {}
mode: rule
log-level: warning
rules:
  - MATCH,DIRECT
)",
                                                         dns_test::free_port(), kLimit));
  Cli door(path, dir_.path() / "home", dir_.path() / "door.log", GetParam().program);
  const auto port = door.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << door.output();

  // Clients that connect and say nothing, or stop inside the greeting.
  for (int i = 0; i < 40; ++i) {
    const int fd = keep(dial(*port));
    ASSERT_GE(fd, 0);
    if (i % 2 == 1) {
      ASSERT_EQ(::write(fd, "\x05\x01", 2), 2);
    }
  }
  // Every place taken by an idle tunnel.
  for (int i = 0; i < kLimit; ++i) {
    const int fd = keep(dial(*port));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(socks_connect(fd, to), 0) << "tunnel " << i + 1 << "\n" << door.output();
  }

  // The next clients are refused at once, over either protocol.
  const int socks = keep(dial(*port));
  ASSERT_GE(socks, 0);
  EXPECT_EQ(socks_connect(socks, to), 1);
  const int http = keep(dial(*port));
  ASSERT_GE(http, 0);
  const std::string request = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", to);
  ASSERT_EQ(::write(http, request.data(), request.size()), ssize_t(request.size()));
  EXPECT_TRUE(read_up_to(http, 4096).starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  const std::string out = door.output();
  EXPECT_NE(out.find(fmt::format("saturated at {} concurrent connections; refusing new clients", kLimit)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("raise max-connections to allow more"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(BothDoors, ConnectionLimit, ::testing::ValuesIn(kDoors), koru_cli_test::door_name);

}  // namespace
