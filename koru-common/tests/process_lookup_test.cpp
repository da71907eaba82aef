#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <gtest/gtest.h>

#include "koru_common/log.hpp"
#include "koru_common/process_lookup.hpp"

using namespace koru_common;
using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

std::string own_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

void expect_self(const std::optional<ProcessInfo>& info) {
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->path.view(), own_exe());
  EXPECT_EQ(info->name.view(), std::filesystem::path(own_exe()).filename().string());
  // The socket table's uid column: the user this process made the socket as.
  EXPECT_EQ(info->uid, std::optional<std::uint32_t>(::geteuid()));
}

}  // namespace

TEST(ProcessLookup, AddressMatchRules) {
  struct Case {
    const char* row;
    const char* wanted;
    bool match;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.2", "127.0.0.1", false},
      {"0.0.0.0", "127.0.0.9", true},
      {"::", "127.0.0.1", true},
      {"::", "::1", true},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"::ffff:127.0.0.2", "127.0.0.1", false},
      {"::1", "127.0.0.1", false},
      {"::1", "::1", true},
      {"127.0.0.1", "::1", false},
      {"0.0.0.0", "::1", true},  // tables are picked by family first
  };
  for (const auto& c : cases)
    EXPECT_EQ(process_lookup::local_address_matches(make_address(c.row), make_address(c.wanted)), c.match)
        << c.row << " vs " << c.wanted;
}

TEST(ProcessLookup, FileName) {
  EXPECT_EQ(process_lookup::file_name_of("/usr/bin/curl"), "curl");
  EXPECT_EQ(process_lookup::file_name_of("curl"), "curl");
  EXPECT_EQ(process_lookup::file_name_of("/usr/bin/"), "");
  EXPECT_EQ(process_lookup::file_name_of(""), "");
}

TEST(ProcessLookup, FindsOwnLoopbackTcpClientOnTheBlockingPool) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket served = acceptor.accept();
  const SocketAddr source{client.local_endpoint().address(), client.local_endpoint().port()};

  std::optional<std::optional<ProcessInfo>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto owner = co_await process_lookup::find_owner(NetworkType::Tcp, source);
        got = std::move(owner);
      },
      asio::detached);
  io.run_for(30s);
  ASSERT_TRUE(got.has_value()) << "lookup did not complete";
  expect_self(*got);

  // The match is logged at trace level with the owner's pid.
  koru_common::log::Capture capture;
  const log::Level level = log::level();
  log::set_level(log::Level::Trace);
  expect_self(process_lookup::lookup_blocking(NetworkType::Tcp, source));
  log::set_level(level);
  const auto records = capture.records();
  auto match = std::find_if(records.begin(), records.end(), [](const log::Record& r) {
    return r.message == "process_lookup: matched via procfs";
  });
  ASSERT_NE(match, records.end());
  EXPECT_EQ(match->target, "koru_common::process_lookup::platform");
  ASSERT_NE(match->field("pid"), nullptr);
  EXPECT_EQ(*match->field("pid"), std::to_string(::getpid()));

  // The same endpoint as an IPv4-mapped IPv6 address.
  expect_self(process_lookup::lookup_blocking(NetworkType::Tcp,
                                              SocketAddr{make_address("::ffff:127.0.0.1"), source.port}));
  // An IPv6 source is looked up in the IPv6 table only.
  EXPECT_FALSE(
      process_lookup::lookup_blocking(NetworkType::Tcp, SocketAddr{make_address("::1"), source.port}));
  // The transport's own table only.
  EXPECT_FALSE(process_lookup::lookup_blocking(NetworkType::Udp, source));
}

TEST(ProcessLookup, UdpSocketBoundToAllInterfaces) {
  asio::io_context io;
  udp::socket sock(io, udp::endpoint(make_address("0.0.0.0"), 0));
  const std::uint16_t port = sock.local_endpoint().port();
  expect_self(process_lookup::lookup_blocking(NetworkType::Udp, SocketAddr{make_address("127.0.0.1"), port}));
}

TEST(ProcessLookup, DualStackSocketFoundThroughIpv6Table) {
  asio::io_context io;
  udp::socket sock(io, udp::v6());
  sock.set_option(asio::ip::v6_only(false));
  sock.bind(udp::endpoint(make_address("::"), 0));
  const std::uint16_t port = sock.local_endpoint().port();
  expect_self(process_lookup::lookup_blocking(NetworkType::Udp, SocketAddr{make_address("127.0.0.1"), port}));
  expect_self(process_lookup::lookup_blocking(NetworkType::Udp, SocketAddr{make_address("::1"), port}));

  tcp::acceptor listener(io, tcp::v6());
  listener.set_option(asio::ip::v6_only(false));
  listener.bind(tcp::endpoint(make_address("::"), 0));
  listener.listen();
  // Listening sockets are rows too.
  expect_self(process_lookup::lookup_blocking(
      NetworkType::Tcp, SocketAddr{make_address("127.0.0.1"), listener.local_endpoint().port()}));
}

// A socket made by a process running as another user names that user, read
// from the socket table rather than taken from this process.
TEST(ProcessLookup, SocketOfAnotherUserNamesThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a socket as another user needs root";
  constexpr uid_t kNobody = 65534;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  int done[2], ready[2];
  ASSERT_EQ(::pipe(done), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only plain system calls here: the child connects as nobody, says so,
    // and waits until the parent closes its end of `done`.
    ::close(done[1]);
    ::close(ready[0]);
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(1);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) ::_exit(2);
    if (::write(ready[1], "x", 1) != 1) ::_exit(3);
    char c;
    while (::read(done[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(done[0]);
  ::close(ready[1]);
  char c = 0;
  const bool connected = ::read(ready[0], &c, 1) == 1;  // 0: the child ended without connecting
  ::close(ready[0]);
  std::optional<ProcessInfo> info;
  if (connected) {
    tcp::socket served = acceptor.accept();
    const SocketAddr source{served.remote_endpoint().address(), served.remote_endpoint().port()};
    info = process_lookup::lookup_blocking(NetworkType::Tcp, source);
  }
  ::close(done[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(connected) << "the child could not connect as nobody (exit " << WEXITSTATUS(status) << ")";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->uid, std::optional<std::uint32_t>(kNobody));
  EXPECT_EQ(info->path.view(), own_exe());  // the child is a fork of this program
}
