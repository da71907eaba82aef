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
