// The mixed listener's accept loop: the connection limit, the first-byte
// detection, the LAN lists and the open-proxy warning.

#include <gtest/gtest.h>

#include <koru_common/time/clock.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <koru_common/log.hpp>

#include "inbound/connection_limit.hpp"
#include "koru_listener/http_proxy.hpp"
#include "support/harness.hpp"

namespace koru_listener::mixed {
namespace {

using Bytes = std::vector<std::uint8_t>;
using koru_common::log::Level;
using listener_test::MixedHarness;
using listener_test::RawClient;

using koru_test::eventually;

// A SOCKS5 CONNECT request to 127.0.0.1:`port`.
Bytes connect_request(std::uint16_t port) {
  return Bytes{5, 1, 0, 1, 127, 0, 0, 1, std::uint8_t(port >> 8), std::uint8_t(port & 0xFF)};
}

// At the limit a client waits in line for a place instead of being
// refused: clients still in their handshake hold no place, a place comes
// free as soon as its client has ended its side (however long the upstream
// stays silent), and the one waiting is then served. A client that waited
// the whole admission wait is refused (SOCKS5 general failure, HTTP 503).
TEST(MixedListener, AtTheLimitAClientWaitsForAPlaceAndHandshakesHoldNone) {
  koru_common::log::Capture capture;
  MixedHarness h([](auto& c) { c.max_connections = 1; });
  ASSERT_TRUE(eventually([&] { return capture.contains(Level::Info, "(max_connections=1)"); }));
  // The destination: the kernel completes connections that nobody accepts,
  // and nobody there ever answers.
  asio::io_context io;
  asio::ip::tcp::acceptor destination(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t to = destination.local_endpoint().port();

  RawClient silent(h.port());
  RawClient halfway(h.port());
  halfway.send(Bytes{5, 1});  // a greeting cut short
  RawClient first(h.port());
  first.send(Bytes{5, 1, 0});
  ASSERT_EQ(first.read(2), (Bytes{5, 0}));
  first.send(connect_request(to));
  ASSERT_EQ(first.read(10), (Bytes{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));

  RawClient second(h.port());
  second.send(Bytes{5, 1, 0});
  ASSERT_EQ(second.read(2), (Bytes{5, 0}));
  second.send(connect_request(to));
  ASSERT_TRUE(eventually([&] { return capture.contains(Level::Warn, "saturated at 1 concurrent connections; new clients will queue"); }));

  // The first client ends its side; its upstream says nothing, yet the
  // second is served at once.
  ::shutdown(first.socket().native_handle(), SHUT_WR);
  EXPECT_EQ(second.read(10), (Bytes{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(capture.count(Level::Warn, "Mixed listener"), 1u) << "one warning as it saturated, no refusal";
}

TEST(MixedListener, AClientThatWaitedTheWholeAdmissionWaitIsRefused) {
  koru_common::log::Capture capture;
  MixedHarness h([](auto& c) {
    c.max_connections = 1;
    c.admission_wait = std::chrono::milliseconds(50);
  });
  asio::io_context io;
  asio::ip::tcp::acceptor destination(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t to = destination.local_endpoint().port();
  RawClient first(h.port());
  first.send(Bytes{5, 1, 0});
  ASSERT_EQ(first.read(2), (Bytes{5, 0}));
  first.send(connect_request(to));
  ASSERT_EQ(first.read(10), (Bytes{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));

  RawClient second(h.port());
  second.send(Bytes{5, 1, 0});
  ASSERT_EQ(second.read(2), (Bytes{5, 0}));
  second.send(connect_request(to));
  EXPECT_EQ(second.read(10), (Bytes{5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));  // general failure
  EXPECT_TRUE(second.closed_by_server());

  RawClient web(h.port());
  web.send(fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", to));
  const auto reply = web.read_to_end();
  EXPECT_EQ(std::string(reply.begin(), reply.end()), koru_listener::http_proxy::kReply503);
  EXPECT_TRUE(capture.contains(Level::Warn, "no place among its 1 concurrent connections came free within 0.05s"));
  EXPECT_TRUE(capture.contains(Level::Warn, "raise max-connections to allow more"));

  // Both ends of the first connection close: its place returns as its relay ends.
  asio::ip::tcp::socket upstream(io);
  destination.accept(upstream);
  upstream.close();
  first.socket().close();
  EXPECT_TRUE(eventually([&] {
    RawClient next(h.port());
    next.send(Bytes{5, 1, 0});
    if (next.read(2) != Bytes{5, 0}) return false;
    next.send(connect_request(to));
    return next.read(2) == Bytes{5, 0};
  }));
}

// The line on the limit's own clock: first come first served, the wait
// bounded, a place handed on by a client that left the line, and the
// refusal warning once per 30 seconds, counting those refused meanwhile.
TEST(MixedListener, TheLineIsServedInOrderWithinItsWait) {
  koru_common::log::Capture capture;
  auto now = std::make_shared<koru_common::time::ManualTimeSource>();
  now->advance(std::chrono::hours(1));
  auto limit = std::make_shared<koru_listener::ConnectionLimit>("door", 1, std::chrono::seconds(10), now);
  const koru_common::SocketAddr peer{asio::ip::make_address("127.0.0.1"), 4000};
  asio::io_context io;
  auto held = std::make_unique<koru_listener::Admission>(limit);
  std::vector<std::unique_ptr<koru_listener::Admission>> line;
  std::vector<std::optional<bool>> got(3);
  const auto join = [&](std::size_t i) {
    line.push_back(std::make_unique<koru_listener::Admission>(limit));
    asio::co_spawn(io, [&, i, a = line.back().get()]() -> asio::awaitable<void> { got[i] = co_await a->take(peer); },
                   asio::detached);
  };
  const auto settle = [&] {  // runs what is ready, the clock standing still
    for (int i = 0; i < 100 && io.poll() > 0; ++i) {
    }
    io.restart();
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await held->take(peer)); }, asio::detached);
  settle();
  EXPECT_EQ(limit->in_use(), 1u);
  for (std::size_t i = 0; i < 3; ++i) join(i);
  settle();
  EXPECT_EQ(limit->waiting(), 3u);
  EXPECT_FALSE(got[0] || got[1] || got[2]);

  held.reset();  // the place goes to the first in line, not to a newcomer
  settle();
  EXPECT_EQ(got[0], true);
  EXPECT_FALSE(got[1] || got[2]);
  EXPECT_EQ(limit->in_use(), 1u);

  now->advance(std::chrono::seconds(9));
  settle();
  EXPECT_FALSE(got[1] || got[2]) << "still within the wait";
  now->advance(std::chrono::seconds(2));
  settle();
  EXPECT_EQ(got[1], false);
  EXPECT_EQ(got[2], false);
  EXPECT_EQ(limit->waiting(), 0u);
  EXPECT_EQ(capture.count(Level::Warn, "Mixed listener 'door' refused"), 1u) << "one line per 30 seconds";
  EXPECT_EQ(capture.count(Level::Warn, "saturated at 1 concurrent connections; new clients will queue"), 1u);

  line.clear();  // the served client ends: the place is free again
  settle();
  EXPECT_EQ(limit->in_use(), 0u);
  EXPECT_TRUE(capture.contains(Level::Debug, "Mixed listener 'door' has free capacity again"));
  bool free_again = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        koru_listener::Admission unlimited(nullptr);
        free_again = co_await unlimited.take(peer);
      },
      asio::detached);
  settle();
  EXPECT_TRUE(free_again) << "no limit";
}

// A node's unfinished dials hold at most three quarters of the places
// (at least one). The next connection to that node waits in the node's
// line, at most 2 s, while other nodes still dial: a dial that ends, however
// it ends, hands its share to the first in line; one that waited the whole
// wait is to end before it dials, with one warning per 30 seconds.
TEST(MixedListener, ANodesUnfinishedDialsHoldAtMostItsShareOfThePlaces) {
  for (const auto& [max, share] : std::vector<std::pair<std::size_t, std::size_t>>{
           {1, 1}, {2, 2}, {3, 3}, {4, 3}, {8, 6}, {256, 192}}) {
    EXPECT_EQ(koru_listener::ConnectionLimit("door", max, std::chrono::seconds(10)).node_share(), share) << max;
  }
  koru_common::log::Capture capture;
  auto now = std::make_shared<koru_common::time::ManualTimeSource>();
  now->advance(std::chrono::hours(1));
  auto limit = std::make_shared<koru_listener::ConnectionLimit>("door", 8, std::chrono::seconds(10), now);
  const koru_common::SocketAddr peer{asio::ip::make_address("127.0.0.1"), 4000};
  asio::io_context io;
  const auto settle = [&] {  // runs what is ready, the clock standing still
    for (int i = 0; i < 100 && io.poll() > 0; ++i) {
    }
    io.restart();
  };
  std::vector<std::unique_ptr<koru_listener::Admission>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<koru_listener::Admission>(limit));
    asio::co_spawn(
        io, [a = held.back().get(), &peer]() -> asio::awaitable<void> { EXPECT_TRUE(co_await a->take(peer)); },
        asio::detached);
  }
  settle();
  ASSERT_EQ(limit->in_use(), 8u);
  std::vector<std::optional<bool>> dials(8);
  const auto dial = [&](std::size_t i, std::string node) {
    dials[i].reset();
    asio::co_spawn(
        io,
        [&, i, node]() -> asio::awaitable<void> { dials[i] = co_await held[i]->dial_starting(node); },
        asio::detached);
    settle();
  };

  for (std::size_t i = 0; i < 6; ++i) dial(i, "stuck");
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(dials[i], true) << i;
  dial(6, "stuck");
  dial(7, "DIRECT");
  EXPECT_FALSE(dials[6]) << "past the node's share it waits";
  EXPECT_EQ(limit->waiting_to_dial("stuck"), 1u);
  EXPECT_EQ(dials[7], true) << "another node still dials";
  EXPECT_EQ(limit->dialing("stuck"), 6u);

  held[0]->dial_ended();  // a finished dial hands its share to the first in line
  settle();
  EXPECT_EQ(dials[6], true);
  EXPECT_EQ(limit->dialing("stuck"), 6u);
  EXPECT_EQ(limit->waiting_to_dial("stuck"), 0u);

  dial(0, "stuck");  // waits again, and the wait runs out
  now->advance(std::chrono::milliseconds(1999));
  settle();
  EXPECT_FALSE(dials[0]) << "still within the wait";
  now->advance(std::chrono::milliseconds(2));
  settle();
  EXPECT_EQ(dials[0], false);
  EXPECT_EQ(limit->waiting_to_dial("stuck"), 0u);
  dial(0, "stuck");
  now->advance(std::chrono::seconds(3));
  settle();
  EXPECT_EQ(dials[0], false);
  EXPECT_EQ(capture.count(Level::Warn, "Mixed listener 'door' ended a connection to stuck before its dial"), 1u)
      << "one line per 30 seconds";

  held[1].reset();     // a connection that ends while dialing
  held[2]->release();  // or whose client ends its side
  EXPECT_EQ(limit->dialing("stuck"), 4u);
  EXPECT_EQ(limit->in_use(), 6u);
  held[7]->dial_ended();
  held[7]->dial_ended();  // once is enough
  EXPECT_EQ(limit->dialing("DIRECT"), 0u);
  EXPECT_EQ(limit->dialing("stuck"), 4u);

  bool unlimited_dials = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        koru_listener::Admission unlimited(nullptr);
        unlimited_dials = co_await unlimited.dial_starting("stuck");
      },
      asio::detached);
  settle();
  EXPECT_TRUE(unlimited_dials) << "no limit, no share";
  EXPECT_EQ(limit->dialing("stuck"), 4u);
}

// A dial handed out of its connection's claim (a stream whose set-up goes
// on after the dial) stays counted until its handle goes, whatever becomes
// of the claim; then its share goes to the first in line.
TEST(MixedListener, ADialKeptPastItsClaimEndsWithItsHandle) {
  auto limit = std::make_shared<koru_listener::ConnectionLimit>("door", 4, std::chrono::seconds(10));
  const koru_common::SocketAddr peer{asio::ip::make_address("127.0.0.1"), 4000};
  asio::io_context io;
  const auto settle = [&] {
    for (int i = 0; i < 100 && io.poll() > 0; ++i) {
    }
    io.restart();
  };
  std::vector<std::unique_ptr<koru_listener::Admission>> held;
  std::vector<std::optional<bool>> dials(4);
  for (std::size_t i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<koru_listener::Admission>(limit));
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          EXPECT_TRUE(co_await held[i]->take(peer));
          if (i < 3) dials[i] = co_await held[i]->dial_starting("hy");
        },
        asio::detached);
  }
  settle();
  ASSERT_EQ(limit->dialing("hy"), 3u);
  EXPECT_EQ(held[3]->keep_dial(), nullptr) << "no dial under way";

  std::shared_ptr<void> kept = held[0]->keep_dial();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(held[0]->keep_dial(), nullptr) << "handed out once";
  held[0]->dial_ended();
  held[0].reset();  // the claim goes, the dial goes on
  EXPECT_EQ(limit->in_use(), 3u);
  EXPECT_EQ(limit->dialing("hy"), 3u);

  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { dials[3] = co_await held[3]->dial_starting("hy"); },
      asio::detached);
  settle();
  EXPECT_FALSE(dials[3]) << "past the node's share it waits";
  kept.reset();
  settle();
  EXPECT_EQ(dials[3], true) << "the kept dial's share went to the first in line";
  EXPECT_EQ(limit->dialing("hy"), 3u);
}

TEST(MixedListener, WithoutALimitNothingIsCounted) {
  koru_common::log::Capture capture;
  MixedHarness h([](auto& c) { c.max_connections = 0; });
  EXPECT_TRUE(eventually([&] { return capture.contains(Level::Info, "(max_connections=unlimited)"); }));
}

TEST(MixedListener, ASilentClientIsClosedAtTheDetectionDeadline) {
  koru_common::log::Capture capture;
  // The deadline runs on the tunnel's clock, which the test moves.
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  MixedHarness h([&](auto& c) {
    c.detect_timeout = std::chrono::milliseconds(50);
    c.tunnel->set_time_source(clock);
  });
  RawClient silent(h.port());
  ASSERT_TRUE(eventually([&] { return clock->waiting() == 1; }));
  clock->advance(std::chrono::milliseconds(49));
  std::uint8_t b = 0;
  EXPECT_EQ(::recv(silent.socket().native_handle(), &b, 1, MSG_DONTWAIT), -1) << "open a tick before the deadline";
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(capture.contains(Level::Debug, "Protocol detection timed out for 127.0.0.1:"));

  capture.clear();
  {
    RawClient gone(h.port());  // connects and closes at once: no line
  }
  RawClient probe(h.port());
  probe.send(Bytes{5, 1, 0});
  EXPECT_EQ(probe.read(2), (Bytes{5, 0}));
  EXPECT_FALSE(capture.contains(Level::Debug, "Peek error"));
}

TEST(MixedListener, AnyOtherFirstByteGoesToTheHttpInbound) {
  MixedHarness h([](auto& c) { c.handshake_timeout = std::chrono::milliseconds(100); });
  koru_common::log::Capture capture;
  RawClient socks4(h.port());
  socks4.send(std::string_view("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9));
  EXPECT_TRUE(socks4.read_to_end().empty());  // no head ever ends: the HTTP inbound's deadline
  EXPECT_TRUE(eventually([&] { return capture.contains(Level::Debug, "HTTP proxy handshake timed out"); }));

  RawClient tls(h.port());
  tls.send(std::string_view("\x16\x03\x01\x00\x05hello\r\n\r\n", 14));
  const auto reply = tls.read_to_end();
  EXPECT_EQ(std::string(reply.begin(), reply.end()), koru_listener::http_proxy::kReply400);
}

TEST(MixedListener, ClientsOutsideTheLanListsAreDroppedUnanswered) {
  using koru_common::inbound_access::IpNet;
  using koru_common::inbound_access::LanAcl;
  koru_common::log::Capture capture;
  MixedHarness refused([](auto& c) {
    c.lan_allowed_ips =
        std::make_shared<LanAcl>(std::vector<IpNet>{{asio::ip::make_address("127.0.0.0"), 8}},
                                 std::vector<IpNet>{{asio::ip::make_address("127.0.0.1"), 32}});
  });
  RawClient client(refused.port());
  client.send(Bytes{5, 1, 0});
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_TRUE(capture.contains(Level::Debug, "dropped 127.0.0.1:"));

  MixedHarness allowed([](auto& c) {
    c.lan_allowed_ips = std::make_shared<LanAcl>(std::vector<IpNet>{{asio::ip::make_address("127.0.0.0"), 8}},
                                                 std::vector<IpNet>{});
  });
  RawClient served(allowed.port());
  served.send(Bytes{5, 1, 0});
  EXPECT_EQ(served.read(2), (Bytes{5, 0}));
}

// The server's end of a served connection is close-on-exec and
// non-blocking: a program the process starts meanwhile does not hold it open
// after the listener closes it.
// The descriptors of this process whose peer is `client`'s end: the
// listener's accepted sockets for that client.
std::vector<int> accepted_for(RawClient& client) {
  const auto client_end = client.socket().local_endpoint();
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != AF_INET) continue;
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    if (ntohs(in.sin_port) == client_end.port()) out.push_back(fd);
  }
  return out;
}

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0) << std::strerror(errno);
  return value;
}

TEST(MixedListener, AcceptedConnectionsAreCloseOnExec) {
  MixedHarness h([](auto&) {});
  RawClient client(h.port());
  client.send(Bytes{5, 1, 0});
  ASSERT_EQ(client.read(2), (Bytes{5, 0}));
  const std::vector<int> fds = accepted_for(client);
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
}

// Each accepted connection carries the listener's keep-alive (whole
// seconds, rounded up); without it none does.
TEST(MixedListener, AcceptedConnectionsCarryTheListenersKeepAlive) {
  using namespace std::chrono_literals;
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "keep-alive" : "none");
    MixedHarness h([enabled](auto& c) { c.keepalive = {enabled, 300s, 29'500ms, 9}; });
    RawClient client(h.port());
    client.send(Bytes{5, 1, 0});
    ASSERT_EQ(client.read(2), (Bytes{5, 0}));
    const std::vector<int> fds = accepted_for(client);
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_EQ(int_option(fds[0], SOL_SOCKET, SO_KEEPALIVE), enabled ? 1 : 0);
    if (enabled) {
      EXPECT_EQ(int_option(fds[0], IPPROTO_TCP, TCP_KEEPIDLE), 300);
      EXPECT_EQ(int_option(fds[0], IPPROTO_TCP, TCP_KEEPINTVL), 30);
    }
  }
}

TEST(MixedListener, AnOpenProxyOnANonLoopbackAddressIsWarnedAbout) {
  MixedListenerConfig c;
  const auto any = asio::ip::make_address("0.0.0.0");
  EXPECT_TRUE(is_open_proxy(c, any));
  EXPECT_TRUE(is_open_proxy(c, asio::ip::make_address("192.168.1.2")));
  EXPECT_FALSE(is_open_proxy(c, asio::ip::make_address("127.0.0.1")));
  EXPECT_FALSE(is_open_proxy(c, asio::ip::make_address("::1")));
  c.lan_allowed_ips = std::make_shared<koru_common::inbound_access::LanAcl>(
      std::vector<koru_common::inbound_access::IpNet>{}, std::vector<koru_common::inbound_access::IpNet>{});
  EXPECT_FALSE(is_open_proxy(c, any));
  // The list a document without lan-allowed-ips gets refuses nobody.
  using koru_common::inbound_access::IpNet;
  const std::vector<IpNet> whole{{asio::ip::address_v4::any(), 0}, {asio::ip::address_v6::any(), 0}};
  c.lan_allowed_ips = std::make_shared<koru_common::inbound_access::LanAcl>(whole, std::vector<IpNet>{});
  EXPECT_TRUE(is_open_proxy(c, any));
  c.lan_allowed_ips = std::make_shared<koru_common::inbound_access::LanAcl>(
      whole, std::vector<IpNet>{{asio::ip::make_address("10.0.0.0"), 8}});
  EXPECT_FALSE(is_open_proxy(c, any));
  c.lan_allowed_ips.reset();
  auto table = std::make_shared<koru_common::inbound_access::UserTable>();
  c.auth = std::make_shared<koru_common::inbound_access::Authenticator>(
      std::vector<koru_common::inbound_access::IpNet>{}, table);
  EXPECT_TRUE(is_open_proxy(c, any));  // an empty user table authenticates nobody
  (*table)["u"] = "p";
  EXPECT_FALSE(is_open_proxy(c, any));

  koru_common::log::Capture capture;
  MixedHarness open({}, "0.0.0.0");
  EXPECT_TRUE(eventually([&] { return capture.contains(Level::Warn, "is an open proxy"); }));
  MixedHarness local;
  EXPECT_TRUE(eventually([&] { return capture.count(Level::Info, "Mixed listener 'test-mixed' on") == 2; }));
  EXPECT_EQ(capture.count(Level::Warn, "is an open proxy"), 1u);
}

}  // namespace
}  // namespace koru_listener::mixed
