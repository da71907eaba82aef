// `koru-cli run` serving DNS over TCP beside clients that stall: more
// clients than the server has places each send the first byte of a query's
// length and nothing more; a client with a whole query is still answered at
// once, and the stalled ones are closed after the stall limit rather than the
// exchange limit.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "dns_core.hpp"
#include "koru_test/eventually.hpp"
#include "koru_test/peer_process.hpp"
#include "support/dns_test_util.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
namespace message = koru_dns::message;

// A blocking loopback TCP connection to `port` whose reads give up after
// `patience`; -1 when it cannot connect.
int connect_loopback(std::uint16_t port, std::chrono::milliseconds patience) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval tv{static_cast<time_t>(patience.count() / 1000),
                   static_cast<suseconds_t>((patience.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool read_exactly(int fd, std::uint8_t* into, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::recv(fd, into + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// One query over TCP: the answer's first address, or none when no reply
// came within `patience`.
std::optional<std::string> ask_tcp(std::uint16_t port, std::string_view name, std::chrono::milliseconds patience) {
  const int fd = connect_loopback(port, patience);
  if (fd < 0) return std::nullopt;
  const auto body = dns_test::encode(
      message::make_query(0x7777, message::Question{dns_test::name(name), message::type::A, message::kClassIn}));
  std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  framed.insert(framed.end(), body.begin(), body.end());
  std::optional<std::string> out;
  std::array<std::uint8_t, 2> len{};
  if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(framed.size()) &&
      read_exactly(fd, len.data(), len.size())) {
    std::vector<std::uint8_t> reply((std::size_t{len[0]} << 8) | len[1]);
    if (read_exactly(fd, reply.data(), reply.size())) {
      auto m = message::decode(reply);
      if (m && m->header.id == 0x7777 && !m->answers.empty())
        if (auto a = m->answers[0].address()) out = a->to_string();
    }
  }
  ::close(fd);
  return out;
}

// True once the server has closed `fd` (nothing is ever sent to it).
bool closed_by_server(int fd) {
  std::uint8_t byte = 0;
  const ssize_t r = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(DnsTcpStallRun, StalledQueriesNeverKeepAWholeOneFromBeingAnswered) {
  koru_test::TempDir dir;
  const std::uint16_t listen = dns_test::free_port();
  const auto document = koru_cli_test::write_local_dns_core(dir, listen);
  std::filesystem::create_directories(dir.path() / "home");
  Cli cli(document, dir.path() / "home", dir.path() / "cli.log");
  ASSERT_EQ(cli.wait_ready(), listen) << cli.output();
  ASSERT_EQ(ask_tcp(listen, "local.test", 3s), std::optional<std::string>("10.9.9.9"));

  // More stalled clients than the server's 128 places.
  constexpr std::size_t kStalled = 200;
  std::vector<int> stalled;
  for (std::size_t i = 0; i < kStalled; ++i) {
    const int fd = connect_loopback(listen, 1s);
    ASSERT_GE(fd, 0) << i;
    stalled.push_back(fd);
    const std::uint8_t first = 0;
    ASSERT_EQ(::send(fd, &first, 1, MSG_NOSIGNAL), 1) << i;
  }
  // Well within the stall limit (5 s), let alone the exchange limit (30 s).
  EXPECT_EQ(ask_tcp(listen, "local.test", 2s), std::optional<std::string>("10.9.9.9"))
      << "a whole query waited behind the stalled ones";
  std::size_t made_room = 0;
  for (const int fd : stalled) made_room += closed_by_server(fd) ? 1 : 0;
  EXPECT_GE(made_room, kStalled - 128) << "the stalled ones gave their places";
  // Every stalled one is closed after the stall limit; the exchange limit
  // would take 30 s.
  EXPECT_TRUE(koru_test::eventually(
      [&] {
        for (const int fd : stalled)
          if (!closed_by_server(fd)) return false;
        return true;
      },
      20s));
  EXPECT_EQ(ask_tcp(listen, "local.test", 3s), std::optional<std::string>("10.9.9.9"));
  for (const int fd : stalled) ::close(fd);
  EXPECT_EQ(cli.terminate(), std::optional<int>(0)) << cli.output();
}

}  // namespace
