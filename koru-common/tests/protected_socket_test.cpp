// Protected TCP connects and UDP sockets over loopback: refusals, both
// families, no descriptor left behind, and the UDP helpers.

#include <gtest/gtest.h>

#include "koru_common/log.hpp"
#include "koru_common/socket_protect.hpp"
#include "socket_test_util.hpp"

using namespace koru_common;
using namespace koru_common::socket_protect;
using namespace socket_test;
using namespace std::chrono_literals;

namespace {

DialContext protected_context() {
  DialContext c;  // asks for an interface: the hand-built path (loopback stays unbound)
  // A non-null name is what sets this context apart from DialContext{}; the tests below run both
  // side by side, so each expectation has to hold with and without an interface asked for.
  c.interface_name = std::make_shared<const std::string>("koru-none0");
  return c;
}

}  // namespace

TEST(ConnectProtected, RefusalsAreThePlatformErrorAndLeaveNoSocketOpen) {
  asio::io_context io;
  (void)run(io, connect_protected(AcceptingPeer(false).addr));  // the reactor's own descriptors
  const int fds_before = count_open_fds();
  for (bool v6 : {false, true}) {
    RefusingPeer refusing(v6);
    for (const DialContext& ctx : {DialContext{}, protected_context()}) {
      // Two families, two contexts and five rounds make 20 refused connects against one baseline,
      // so an error path that keeps its descriptor shows up in the final count.
      for (int i = 0; i < 5; ++i) {
        auto r = run(io, with_dial_context(ctx, connect_protected(refusing.addr)));
        // Two layers are checked in order: r says whether run came back with a result at all, *r
        // whether the connect succeeded. The error may be read once both are known.
        ASSERT_TRUE(r && !*r);
        EXPECT_EQ(r->error().raw_os_error(), ECONNREFUSED);
        EXPECT_EQ(r->error().kind(), IoErrorKind::ConnectionRefused);
      }
    }
  }
  EXPECT_EQ(count_open_fds(), fds_before);
}

TEST(ConnectProtected, ConnectsToLoopbackOfBothFamiliesOnBothPaths) {
  asio::io_context io;
  AcceptingPeer v4(false), v6(true);
  // Same port as the IPv4 listener, but the address object is an IPv6 one. The connect works only
  // if the socket's family and the address handed to it are made to agree.
  const SocketAddr mapped{asio::ip::make_address("::ffff:127.0.0.1"), v4.addr.port};
  for (const SocketAddr& target : {v4.addr, v6.addr, mapped}) {
    for (const DialContext& ctx : {DialContext{}, protected_context()}) {
      auto r = run(io, with_dial_context(ctx, connect_protected(target)));
      ASSERT_TRUE(r && *r) << target.to_string() << ": " << (r ? r->error().message() : "");
      asio::error_code ec;
      const auto remote = (*r)->remote_endpoint(ec);
      EXPECT_FALSE(ec);
      EXPECT_EQ(remote.port(), target.port);
    }
  }
}

TEST(UdpSockets, BindForATargetUsesTheUnspecifiedAddressOfItsFamily) {
  asio::io_context io;
  // The mapped target has v6_local false: choosing the family by the address type alone would bind
  // [::] and fail the first case.
  struct Case {
    const char* target;
    bool v6_local;
  } cases[] = {{"::ffff:127.0.0.1", false}, {"127.0.0.1", false}, {"::1", true}};
  for (const Case& c : cases) {
    for (const DialContext& ctx : {DialContext{}, protected_context()}) {
      auto s = run(io, with_dial_context(ctx, bind_udp_for(asio::ip::make_address(c.target))));
      ASSERT_TRUE(s && *s) << c.target;
      const auto local = (*s)->local_endpoint();
      EXPECT_EQ(local.address().is_v6(), c.v6_local) << c.target;
      EXPECT_TRUE(local.address().is_unspecified()) << c.target;
      // A nonzero port shows that the socket is already bound when it is handed over, not merely
      // opened.
      EXPECT_NE(local.port(), 0) << c.target;
    }
  }
}

TEST(UdpSockets, LocalBindCarriesDatagramsOverLoopback) {
  asio::io_context io;
  for (bool v6 : {false, true}) {
    // Port 0 lets the system pick a free port; the send below therefore asks b for its local
    // endpoint instead of using a fixed number.
    auto a = run(io, bind_udp_local(asio::ip::udp::endpoint(loopback(v6), 0)));
    auto b = run(
        io, with_dial_context(protected_context(), bind_udp_local(asio::ip::udp::endpoint(loopback(v6), 0))));
    ASSERT_TRUE(a && *a && b && *b);
    asio::error_code ec;
    (*a)->send_to(asio::buffer("ping", 4), (*b)->local_endpoint(), 0, ec);
    ASSERT_FALSE(ec);
    char buf[8] = {};
    asio::ip::udp::endpoint from;
    auto n = (*b)->receive_from(asio::buffer(buf), from, 0, ec);
    EXPECT_EQ(std::string(buf, n), "ping");
    // This holds because a is bound to the loopback address itself. A socket bound to the
    // unspecified address would report that as its local endpoint, while the datagram carries a
    // real source address.
    EXPECT_EQ(from, (*a)->local_endpoint());
  }
  auto taken = run(io, bind_udp_local(asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.1"), 0)));
  ASSERT_TRUE(taken && !*taken) << "an address this host does not have";
  EXPECT_EQ(taken->error().raw_os_error(), EADDRNOTAVAIL);
}

TEST(UdpSockets, ReceiveBufferFallsBackToSmallerSizesWhenRefused) {
  struct Case {
    const char* name;
    int largest_taken;  // the setter refuses anything above
    std::vector<int> offered;
    std::optional<int> taken;
  };
  const Case cases[] = {
      {"7 MiB taken", 1 << 30, {7340032}, 7340032},
      {"3.5 MiB after a refusal", 4 << 20, {7340032, 3670016}, 3670016},
      {"1.75 MiB after two", 2 << 20, {7340032, 3670016, 1835008}, 1835008},
      {"all refused", 1 << 20, {7340032, 3670016, 1835008}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> offered;
    // The callback stands in for the socket option setter: it notes each size and answers whether
    // it was taken. With a limit of 4 << 20 (4194304), 7340032 is refused and 3670016 taken.
    const auto taken = offer_udp_recv_buffer([&](int size) {
      offered.push_back(size);
      return size <= c.largest_taken;
    });
    // Comparing the whole list checks the descending order and also that nothing more is offered
    // after the first size taken.
    EXPECT_EQ(offered, c.offered);
    EXPECT_EQ(taken, c.taken);
  }
}

TEST(UdpSockets, ReceiveBufferIsEnlargedAndLoggedAtDebug) {
  // The level has to admit Debug before the call under test, or the record looked for below would
  // not be expected.
  log::set_level(log::Level::Debug);
  log::Capture capture;
  asio::io_context io;
  auto s = run(io, bind_udp_local(asio::ip::udp::endpoint(loopback(false), 0)));
  ASSERT_TRUE(s && *s);
  int before = 0;
  socklen_t len = sizeof before;
  ::getsockopt((*s)->native_handle(), SOL_SOCKET, SO_RCVBUF, &before, &len);
  set_udp_recv_buffer(**s);
  int after = 0;
  ::getsockopt((*s)->native_handle(), SOL_SOCKET, SO_RCVBUF, &after, &len);
  // The system may cap or adjust a requested buffer size, so the test asks only that the buffer
  // has not shrunk.
  EXPECT_GE(after, before);
  ASSERT_EQ(capture.count(log::Level::Debug, "udp socket receive buffer"), 1u);
  for (const auto& r : capture.records())
    if (r.message == "udp socket receive buffer") {
      ASSERT_NE(r.field("size"), nullptr);
      // The logged size is the one the socket reports afterwards, which can differ from the size
      // asked for.
      EXPECT_EQ(*r.field("size"), std::to_string(after));
    }
}

TEST(SocketAddresses, CanonicalFormUnmapsIPv4) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"::ffff:10.0.0.1", "10.0.0.1"},
               {"::1", "::1"},
               {"2001:db8::1", "2001:db8::1"},
               {"10.0.0.2", "10.0.0.2"}};
  for (const Case& c : cases) {
    // The endpoint overload below gets the same inputs, so both forms must unmap alike and keep
    // port 53.
    const SocketAddr out = to_canonical_socket_addr(SocketAddr{asio::ip::make_address(c.in), 53});
    EXPECT_EQ(out, (SocketAddr{asio::ip::make_address(c.out), 53})) << c.in;
    const auto udp = to_canonical_socket_addr(asio::ip::udp::endpoint(asio::ip::make_address(c.in), 53));
    EXPECT_EQ(udp, asio::ip::udp::endpoint(asio::ip::make_address(c.out), 53)) << c.in;
  }
  EXPECT_TRUE(is_loopback_target(asio::ip::make_address("::ffff:127.1.2.3")));
  EXPECT_FALSE(is_loopback_target(asio::ip::make_address("::ffff:10.0.0.1")));
  EXPECT_FALSE(is_loopback_target(asio::ip::make_address("::2")));
}

// A carrier capture keeps the first socket its dial connects, as its own
// descriptor: the one the layers above wrap, even after they close it. A
// refused connect, and a task spawned from inside the scope, record nothing.
TEST(CarrierCapture, KeepsTheFirstSocketItsDialConnects) {
  asio::io_context io;
  AcceptingPeer first(false), second(true);
  RefusingPeer refusing;
  (void)run(io, connect_protected(first.addr));  // the reactor's own descriptors
  const int fds_before = count_open_fds();
  {
    auto cell = std::make_shared<CarrierCapture>();
    std::uint16_t first_local_port = 0;
    auto dial = [&]() -> asio::awaitable<bool> {
      // The refused connect comes first on purpose of order: if a failed attempt were recorded,
      // the cell would no longer be -1 here and could not go on to hold the first connected
      // socket.
      auto refused = co_await connect_protected(refusing.addr);
      EXPECT_FALSE(refused);
      EXPECT_EQ(cell->socket(), -1);
      auto a = co_await connect_protected(first.addr);
      auto b = co_await connect_protected(second.addr);
      if (!a || !b) co_return false;
      // Read while the stream is still open. This port identifies the captured descriptor later
      // and tells it from the second connection.
      first_local_port = a->local_endpoint().port();
      co_return true;  // both streams close here
    };
    auto dialled = run(io, with_carrier_capture(cell, dial()));
    ASSERT_TRUE(dialled && *dialled);
    // Both streams are closed by now, so a descriptor that still answers getsockopt must be the
    // capture's own duplicate.
    ASSERT_GE(cell->socket(), 0);
    EXPECT_EQ(local_addr(cell->socket()).port, first_local_port);
    int type = 0;
    socklen_t len = sizeof type;
    EXPECT_EQ(::getsockopt(cell->socket(), SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_STREAM);

    auto unrelated = std::make_shared<CarrierCapture>();
    bool spawned_connected = false;
    auto spawn_only = [&]() -> asio::awaitable<bool> {
      task::spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
        auto c = co_await connect_protected(first.addr);
        spawned_connected = c.has_value();
      }());
      co_return true;
    };
    ASSERT_TRUE(run(io, with_carrier_capture(unrelated, spawn_only())));
    // The run before may have left the context stopped, and a stopped context returns from
    // run_one_for at once without running the spawned task.
    io.restart();
    // The wait is bounded: at most 1000 rounds of 10 ms, about ten seconds, and it ends early once
    // the task has connected.
    for (int i = 0; i < 1000 && !spawned_connected; ++i) io.run_one_for(10ms);
    EXPECT_TRUE(spawned_connected);
    EXPECT_EQ(unrelated->socket(), -1);
  }
  // The inner block has ended, so the captures are gone; the count matches only if the descriptor
  // held by cell was closed with it.
  EXPECT_EQ(count_open_fds(), fds_before);
}
