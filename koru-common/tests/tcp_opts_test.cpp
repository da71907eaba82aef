// TCP options of outbound connects: keep-alive read back from real loopback
// connections, the once-per-process warnings for options this platform does
// not apply, and the no-op congestion hook.

#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include "koru_common/log.hpp"
#include "koru_common/socket_protect.hpp"
#include "koru_common/tcp_opts.hpp"
#include "socket_test_util.hpp"

using namespace koru_common;
using namespace koru_common::socket_protect;
using namespace socket_test;
using namespace std::chrono_literals;

namespace {

// A failed getsockopt comes back as -1, which cannot match the expected values of 1 and 15, so a
// bad descriptor shows up as a failed expectation.
int int_option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}

// A mark of nullopt leaves the routing mark unset, which lets a test ask for one option at a time.
DialContext context(bool tfo, bool mptcp, std::optional<std::uint32_t> mark) {
  DialContext c;
  c.tfo = tfo;
  c.mptcp = mptcp;
  c.routing_mark = mark;
  return c;
}

}  // namespace

TEST(TcpOpts, LinuxOnlyOptionsWarnOncePerProcessAndUdpNeverWarnsAboutTcpOptions) {
  // All warning checks live in this one test: the warnings are once per process.
  log::Capture capture;
  asio::io_context io;
  AcceptingPeer peer(false);
  const auto all = context(true, true, 7);
  // UDP binds go first with all three options set: only the mark may warn here, and the second
  // pass shows that it does so once.
  for (int i = 0; i < 2; ++i) {
    auto udp = run(io, with_dial_context(all, bind_udp_for(asio::ip::make_address("127.0.0.1"))));
    // The outer check is that run gave a result at all, the inner one that the bind itself
    // succeeded.
    ASSERT_TRUE(udp && *udp);
  }
  EXPECT_EQ(capture.count(log::Level::Warn, "routing-mark is Linux-only; the per-node mark is ignored"), 1u);
  EXPECT_EQ(capture.count(log::Level::Warn, "tfo"), 0u);
  EXPECT_EQ(capture.count(log::Level::Warn, "mptcp"), 0u);

  for (int i = 0; i < 3; ++i) {
    auto s = run(io, with_dial_context(context(true, false, std::nullopt), connect_protected(peer.addr)));
    ASSERT_TRUE(s && *s) << "the options are ignored, the connect goes on";
  }
  // The mark is now 9 instead of 7 and the socket TCP instead of UDP, yet the mark's count below
  // must stay at 1: neither a new value nor another kind of socket brings its warning back.
  for (int i = 0; i < 2; ++i) {
    auto s = run(io, with_dial_context(context(false, true, 9), connect_protected(peer.addr)));
    ASSERT_TRUE(s && *s);
  }
  EXPECT_EQ(capture.count(log::Level::Warn, "tfo is Linux-only; ignored on this platform"), 1u);
  EXPECT_EQ(capture.count(log::Level::Warn, "mptcp is Linux-only; ignored on this platform"), 1u);
  EXPECT_EQ(capture.count(log::Level::Warn, "routing-mark is Linux-only"), 1u);
  for (const auto& r : capture.records()) {
    if (r.level == log::Level::Warn) {
      EXPECT_EQ(r.target, "koru_common::socket_protect");
    }
  }
}

TEST(TcpOpts, KeepaliveReadsBackOnBothConnectPaths) {
  asio::io_context io;
  AcceptingPeer peer(true);
  // This socket is never connected or configured; it only supplies the system's own probe count,
  // so the test need not hard-code one.
  Fd fresh(::socket(AF_INET6, SOCK_STREAM, 0));
  const int default_probes = int_option(fresh.get(), IPPROTO_TCP, TCP_KEEPCNT);
  DialContext protect;
  protect.interface_name = std::make_shared<const std::string>("koru-none0");  // loopback: left unbound
  for (const DialContext& ctx : {DialContext{}, protect}) {
    auto s = run(io, with_dial_context(ctx, connect_protected(peer.addr)));
    ASSERT_TRUE(s && *s) << (s ? s->error().message() : "");
    const int fd = (*s)->native_handle();
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), default_probes) << "the probe count is not applied";
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "not inherited by child processes";
  }
  // These are the settings themselves, in milliseconds here but in seconds when read from a
  // socket: 15000 against 15. They carry a probe count of 9 even though the connections above keep
  // the system default.
  const OutboundKeepalive k = outbound_keepalive();
  EXPECT_EQ(tcp_opts::saturating_millis(k.time), 15000u);
  EXPECT_EQ(tcp_opts::saturating_millis(k.interval), 15000u);
  EXPECT_EQ(k.probes, 9u);
  EXPECT_TRUE(k.enabled);
}

TEST(TcpOpts, RefusedKeepaliveOptionsOnlyLogAtDebug) {
  log::set_level(log::Level::Debug);
  log::Capture capture;
  Fd udp(::socket(AF_INET, SOCK_DGRAM, 0));
  // SO_KEEPALIVE itself is accepted on a UDP socket, so the single message comes from the TCP
  // parameters.
  tcp_opts::apply_keepalive(OutboundKeepalive{}, udp.get());  // TCP parameters refused on UDP
  EXPECT_EQ(capture.count(log::Level::Debug, "outbound TCP keepalive setsockopt failed: "), 1u);
  capture.clear();
  // Two messages show that a failure to switch keep-alive on does not stop the attempt to set the
  // parameters.
  tcp_opts::apply_keepalive(OutboundKeepalive{}, -1);  // both steps refused
  EXPECT_EQ(capture.count(log::Level::Debug, "outbound TCP keepalive setsockopt failed: Bad file descriptor"),
            2u);
  for (const auto& r : capture.records()) EXPECT_EQ(r.target, "koru_common::tcp_opts");
}

TEST(TcpOpts, MillisecondConversionSaturates) {
  using namespace std::chrono;
  // Fractions of a millisecond are cut off, not rounded: 1500us gives 1. Negative durations give
  // 0, and 1440 hours are 5,184,000,000 ms, more than 32 bits hold, so the result stays at
  // 4,294,967,295.
  struct Case {
    nanoseconds in;
    std::uint32_t out;
  } cases[] = {
      {15s, 15000}, {15s + 999999ns, 15000}, {1500us, 1}, {0ns, 0}, {-5s, 0}, {hours(24 * 60), 4294967295u},
  };
  for (const Case& c : cases) EXPECT_EQ(tcp_opts::saturating_millis(c.in), c.out) << c.in.count();
}

TEST(TcpOpts, BrutalIsANoOpThatSucceeds) {
  log::Capture capture;
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  char before[32] = {}, after[32] = {};
  socklen_t len = sizeof before;
  ::getsockopt(fd.get(), IPPROTO_TCP, TCP_CONGESTION, before, &len);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(tcp_opts::set_brutal(fd.get(), 12'500'000));
  // getsockopt overwrote len with the size it returned, so the full buffer size is set again
  // before the second read.
  len = sizeof after;
  ::getsockopt(fd.get(), IPPROTO_TCP, TCP_CONGESTION, after, &len);
  EXPECT_STREQ(before, after);
  // Unlike the once-per-process warnings, this message is logged on each call.
  EXPECT_EQ(capture.count(log::Level::Debug, "brutal: TCP Brutal is only supported on Linux"), 2u);
}
