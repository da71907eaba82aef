// The tunnel's UDP road: chain tests, connect_udp, a session against a real
// loopback UDP echo peer, and the NAT sweeper on a clock the test drives.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/log.hpp>

#include "koru_tunnel/udp.hpp"
#include "support/fakes.hpp"
#include "support/loopback.hpp"

namespace koru_tunnel::udp {
namespace {

using koru_common::AdapterType;
using koru_common::log::Capture;
using koru_common::log::Level;
using testing::adapter;

// A packet connection over a real loopback UDP socket.
class LoopbackUdp final : public koru_common::PacketConn {
 public:
  // The socket arrives already open and bound. This object takes ownership, so the port is freed
  // when the last PacketConnPtr to it goes away.
  explicit LoopbackUdp(asio::ip::udp::socket s) : socket_(std::move(s)) {}
  asio::awaitable<koru_common::Result<koru_common::Received, koru_common::ProxyError>> recv_from(
      std::span<std::uint8_t> buf) override {
    asio::ip::udp::endpoint from;
    // as_tuple makes a failed receive come back as an error code instead of an exception, so
    // closing or cancelling the socket reaches the caller as a ProxyError value. The send below
    // works the same way.
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                                       asio::experimental::as_tuple(asio::use_awaitable));
    if (ec)
      co_return koru_common::fail(koru_common::ProxyError::io(koru_common::IoError::from_error_code(ec)));
    co_return koru_common::Received{n, koru_common::SocketAddr::from(from)};
  }
  asio::awaitable<koru_common::Result<std::size_t, koru_common::ProxyError>> send_to(
      std::span<const std::uint8_t> data, koru_common::SocketAddr target) override {
    auto [ec, n] = co_await socket_.async_send_to(asio::buffer(data.data(), data.size()),
                                                  target.endpoint<asio::ip::udp>(),
                                                  asio::experimental::as_tuple(asio::use_awaitable));
    if (ec)
      co_return koru_common::fail(koru_common::ProxyError::io(koru_common::IoError::from_error_code(ec)));
    co_return n;
  }
  koru_common::IoResult<koru_common::SocketAddr> local_addr() const override {
    return koru_common::SocketAddr::from(socket_.local_endpoint());
  }

 private:
  asio::ip::udp::socket socket_;
};

// An outbound for the tunnel to dial in these tests. It notes what it was asked for and then
// either refuses or hands out a real loopback socket, so a test can check both the routing
// decision and the traffic that follows.
class UdpAdapter final : public testing::FakeAdapter {
 public:
  UdpAdapter(std::string name, AdapterType type) : FakeAdapter(std::move(name), type) {}
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& m) override {
    // Counted before the refusal check, so a refused dial counts as well.
    ++dials;
    dialed_host = std::string(m.host.view());
    if (refuse) co_return koru_common::fail(koru_common::ProxyError::proxy("no UDP today"));
    // Port 0 lets the system pick a free port. The IPv4 loopback binding means targets have to be
    // IPv4 loopback addresses for traffic to flow.
    asio::ip::udp::socket s(co_await asio::this_coro::executor, {asio::ip::address_v4::loopback(), 0});
    co_return std::make_shared<LoopbackUdp>(std::move(s));
  }
  int dials = 0;
  bool refuse = false;
  std::string dialed_host;
};

// The groups form two chains: g3 -> g1 -> DIRECT and g2 -> REJECT, while ss is an outbound with no
// member. Each helper is asked about a chain that should satisfy it and one that should not.
TEST(UdpChains, LeafDirectAndDomainCapableTests) {
  koru_common::Metadata m = testing::conn("h", 53);
  auto direct = adapter("DIRECT", AdapterType::Direct);
  auto reject = adapter("REJECT", AdapterType::Reject);
  auto ss = adapter("ss", AdapterType::Shadowsocks);
  auto to_direct = adapter("g1", AdapterType::Selector);
  to_direct->member = direct;
  auto to_reject = adapter("g2", AdapterType::Selector);
  to_reject->member = reject;
  auto outer = adapter("g3", AdapterType::Selector);
  outer->member = to_direct;

  EXPECT_EQ(follow_selection(outer, m), direct);
  // With no group to step through there is no selection to follow, so the answer is null and not
  // ss itself.
  EXPECT_EQ(follow_selection(ss, m), nullptr);
  // The result has three outcomes: no value when the chain ends in REJECT, a value holding null
  // for an outbound that is not a group chain, and otherwise a value holding an adapter.
  EXPECT_FALSE(udp_leaf_adapter(to_reject, m).has_value());
  ASSERT_TRUE(udp_leaf_adapter(ss, m).has_value());
  EXPECT_EQ(*udp_leaf_adapter(ss, m), nullptr);  // a plain outbound: some(none)
  EXPECT_TRUE(chain_ends_direct(outer, m));
  EXPECT_FALSE(chain_ends_direct(ss, m));
  EXPECT_TRUE(carries_domain_target(ss, m));
  // A chain ending in DIRECT needs an address, so it cannot be handed a bare name. REJECT cannot
  // take one either.
  EXPECT_FALSE(carries_domain_target(outer, m));
  EXPECT_FALSE(carries_domain_target(reject, m));

  // 17 nested groups: DIRECT beyond the 16th member is not reached
  koru_common::AdapterPtr chain = direct;
  // Each pass wraps the previous chain, so n16 ends up outermost. Counting members down from it,
  // n15 is the 1st, n0 the 16th and DIRECT the 17th, one step past the limit.
  for (int i = 0; i < 17; ++i) {
    auto g = adapter("n" + std::to_string(i), AdapterType::Selector);
    g->member = chain;
    chain = g;
  }
  EXPECT_FALSE(chain_ends_direct(chain, m));
  EXPECT_NE(follow_selection(chain, m), direct);
}

// A tunnel with recording outbounds and a fake resolver. DIRECT and REJECT are passed to the
// tunnel's constructor; the other two are added through the proxy table and are reachable only by
// a rule or a forced route.
struct Fixture {
  std::shared_ptr<UdpAdapter> direct = std::make_shared<UdpAdapter>("DIRECT", AdapterType::Direct);
  std::shared_ptr<UdpAdapter> proxy = std::make_shared<UdpAdapter>("proxy", AdapterType::Socks5);
  std::shared_ptr<UdpAdapter> dns = std::make_shared<UdpAdapter>("dns-out", AdapterType::Dns);
  std::shared_ptr<testing::FakeResolver> resolver = std::make_shared<testing::FakeResolver>();
  // Members are initialised in declaration order, and this initialiser reads direct, so direct has
  // to stay declared above it.
  std::shared_ptr<tunnel::Tunnel> tunnel =
      std::make_shared<tunnel::Tunnel>(direct, adapter("REJECT", AdapterType::Reject));
  Fixture() {
    tunnel->set_resolver(resolver);
    ProxyTable t{{"proxy", proxy}, {"dns-out", dns}};
    tunnel->update_proxies(std::move(t));
  }
  // Runs one connect_udp to completion and returns its route. The conn in that route is always
  // empty, so callers can check targets and errors but cannot send through it.
  koru_common::Result<UdpRoute, std::string> connect(koru_common::Metadata m,
                                                     std::optional<koru_common::SocketAddr> dns_target = {}) {
    m.network = koru_common::NetworkType::Udp;
    return testing::run(connect_released(m, dns_target));
  }
  // The packet connection belongs to the private context of the run: released there.
  asio::awaitable<koru_common::Result<UdpRoute, std::string>> connect_released(
      koru_common::Metadata m, std::optional<koru_common::SocketAddr> dns_target) {
    const koru_common::SocketAddr client{asio::ip::make_address("127.0.0.1"), 4000};
    auto r = co_await connect_udp(*tunnel, m, client, dns_target);
    // A socket must not outlive the I/O context it was made on, and the caller gets the route only
    // after the run has ended.
    if (r) r->conn.reset();
    co_return r;
  }
};

TEST(ConnectUdp, RoutesResolvesAndDials) {
  Capture log;
  {  // an IP destination: no lookup at all
    // Every block builds its own Fixture, so rules, lookup counts and recorded dials never carry
    // over. Only the log capture is shared, which is why it is checked at the end.
    Fixture f;
    koru_common::Metadata m = testing::conn("", 53);
    m.destination_ip = asio::ip::make_address("127.0.0.9");
    auto r = f.connect(m);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->target.to_string(), "127.0.0.9:53");
    EXPECT_EQ(f.resolver->lookups.load(), 0);
  }
  {  // a name that does not resolve, routed to DIRECT, ends the flow
    // No rules are loaded, so the flow falls through to DIRECT, and the fake resolver has been
    // given no answer for this name.
    Fixture f;
    auto r = f.connect(testing::conn("nowhere.test", 53));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "dst_ip not resolved for nowhere.test:53");
  }
  {  // routed to a proxy that reaches names itself, it goes on unresolved
    Fixture f;
    f.tunnel->update_rules(testing::parse_rules({"DOMAIN-SUFFIX,test,proxy"}));
    auto r = f.connect(testing::conn("nowhere.test", 53));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->target_host, "nowhere.test");
    // Only the port of target is checked here, because the name travels in target_host and no
    // address was found.
    EXPECT_EQ(r->target.port, 53);
    EXPECT_EQ(f.proxy->dialed_host, "nowhere.test");
  }
  {  // the direct nameservers answer for a flow that ends at DIRECT
    Fixture f;
    // The fixture's ordinary resolver has no entry for local.test, so a successful route proves
    // that the answer came from this one.
    auto direct_ns = std::make_shared<testing::FakeResolver>();
    direct_ns->answers["local.test"] = asio::ip::make_address("127.0.0.7");
    f.tunnel->set_direct_resolver(direct_ns);
    auto r = f.connect(testing::conn("local.test", 53));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->target.to_string(), "127.0.0.7:53");
  }
  {  // the DNS outbound without a destination address: 0.0.0.0 at the port; a fixed target wins
    Fixture f;
    f.tunnel->update_rules(testing::parse_rules({"DOMAIN,dns.test,dns-out"}));
    auto r = f.connect(testing::conn("dns.test", 53));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->target.to_string(), "0.0.0.0:53");
    const koru_common::SocketAddr fixed{asio::ip::make_address("127.0.0.53"), 5353};
    EXPECT_EQ(f.connect(testing::conn("dns.test", 53), fixed)->target, fixed);
  }
  {  // dial failures carry the adapter's name
    Fixture f;
    f.direct->refuse = true;
    koru_common::Metadata m = testing::conn("", 53);
    // With an address given, no lookup can fail first, so the error has to come from the dial.
    m.destination_ip = asio::ip::make_address("127.0.0.9");
    auto r = f.connect(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "dial_udp via DIRECT: Proxy error: no UDP today");
  }
  EXPECT_TRUE(log.contains(Level::Debug, "resolve_udp_dst: local.test -> 127.0.0.7 via direct-nameserver"));
  EXPECT_TRUE(
      log.contains(Level::Info, "UDP 127.0.0.1:4000 --> 127.0.0.9:53 match Final(DIRECT) using DIRECT"));
}

// Each case starts from the same tunnel, whose main rules need an address, and varies only the
// route set by the listener. The resolver knows the name every time, so a missing address means
// that no lookup was made, not that one failed.
TEST(PreResolve, FollowsTheFlagOfTheRulesThatRouteTheFlow) {
  Capture log;
  const struct {
    const char* what;
    std::optional<std::string> proxy, block;
    bool resolved;
  } cases[] = {
      {"main rules need an address", std::nullopt, std::nullopt, true},
      {"a forced proxy never does", std::string("proxy"), std::nullopt, false},
      {"an unknown block does not", std::nullopt, std::string("nope"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.resolver->answers["name.test"] = asio::ip::make_address("127.0.0.5");
    // The IP-CIDR rule can only be judged against an address, which is what raises the tunnel's
    // flag. The assertion below guards that premise; without it the two negative cases could pass
    // for the wrong reason.
    f.tunnel->update_rules(testing::parse_rules({"IP-CIDR,10.0.0.0/8,proxy", "MATCH,DIRECT"}));
    ASSERT_TRUE(f.tunnel->needs_ip_resolution());
    koru_common::Metadata m = testing::conn("name.test", 53);
    std::optional<koru_common::CompactText> proxy, block;
    if (c.proxy) proxy = koru_common::CompactText(*c.proxy);
    if (c.block) block = koru_common::CompactText(*c.block);
    // Both values empty, as in the first case, leaves the flow to the main rules.
    m.set_listener_route(proxy, block);
    testing::run(f.tunnel->pre_resolve(m));
    EXPECT_EQ(m.destination_ip.has_value(), c.resolved);
  }
  // One line over all three cases: only the first resolved the name.
  EXPECT_EQ(log.count(Level::Debug, "pre_resolve: name.test -> 127.0.0.5"), 1u);
}

// An echo peer on loopback: answers every datagram with the same bytes.
asio::awaitable<void> echo(asio::ip::udp::socket& s) {
  std::array<std::uint8_t, 2048> buf{};
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from,
                                                 asio::experimental::as_tuple(asio::use_awaitable));
    // Closing the peer socket ends the pending receive with an error. The loop has to stop here
    // without touching s again, since s is a reference and its owner may already be gone.
    if (ec) co_return;
    co_await s.async_send_to(asio::buffer(buf.data(), n), from,
                             asio::experimental::as_tuple(asio::use_awaitable));
  }
}

// Runs the same ping and pong exchange three times and ends it a different way each time. Whatever
// the cause, the session must set the shared closed flag, and the totals must match the bytes
// exchanged.
TEST(UdpSession, ForwardsRepliesCountsAndEndsOnFlushOrQueueCloseOrTheTunnelsClose) {
  Capture log;
  enum class End { Flush, QueueClosed, TunnelClosed };
  for (End end : {End::Flush, End::QueueClosed, End::TunnelClosed}) {
    SCOPED_TRACE(end == End::Flush ? "flush" : end == End::QueueClosed ? "queue closed" : "tunnel closed");
    Fixture f;
    ASSERT_TRUE(testing::run_bounded(
        [&]() -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          asio::ip::udp::socket peer(ex, {asio::ip::address_v4::loopback(), 0});
          asio::co_spawn(ex, echo(peer), asio::detached);
          auto queue = std::make_shared<DatagramQueue>(64);
          // Shared with the session, which sets it when it ends. The test polls its own copy of
          // the pointer.
          auto closed = std::make_shared<std::atomic<bool>>(false);
          std::vector<std::string> replies;
          koru_common::Metadata m = testing::conn("", peer.local_endpoint().port());
          m.network = koru_common::NetworkType::Udp;
          m.destination_ip = asio::ip::make_address("127.0.0.1");
          // Collects replies until recv_from fails, then returns that failure's text. The
          // coroutine reaches its captures through the closure, so both the closure and replies
          // must outlive it.
          ReplyReader reader =
              [&](koru_common::PacketConnPtr conn,
                  koru_common::SocketAddr) -> asio::awaitable<koru_common::Result<void, std::string>> {
            std::array<std::uint8_t, 2048> buf{};
            for (;;) {
              auto r = co_await conn->recv_from(buf);
              if (!r) co_return koru_common::fail(r.error().message());
              replies.emplace_back(reinterpret_cast<const char*>(buf.data()), r->size);
            }
          };
          SessionInputs in{m,
                           koru_common::SocketAddr{asio::ip::make_address("127.0.0.1"), 4000},
                           std::nullopt,
                           f.tunnel,
                           queue,
                           closed,
                           reader};
          // Spawned and not awaited, because the session runs until something ends it and the test
          // still has to feed the queue.
          asio::co_spawn(ex, run_session(std::move(in)), asio::detached);
          EXPECT_TRUE(queue->offer(Datagram{'p', 'i', 'n', 'g'}));
          EXPECT_TRUE(queue->offer(Datagram{'p', 'o', 'n', 'g'}));
          // Both replies must be in before the session is ended; otherwise the ending would race
          // with the traffic and the byte counts below could fall short.
          EXPECT_TRUE(co_await testing::yield_until([&] { return replies.size() == 2; }));
          EXPECT_FALSE(closed->load());
          if (end == End::Flush) {
            f.tunnel->flush_udp_sessions();
          } else if (end == End::QueueClosed) {
            queue->close();
          } else {
            f.tunnel->close_all_connections();  // the core's stop
          }
          EXPECT_TRUE(co_await testing::yield_until([&] { return closed->load(); }));
          EXPECT_EQ(replies, (std::vector<std::string>{"ping", "pong"}));
          // "ping" and "pong" are 4 bytes each, so 8 go up, and the echo brings the same 8 back.
          EXPECT_EQ(f.tunnel->statistics().upload.load(), 8u);
          EXPECT_EQ(f.tunnel->statistics().download.load(), 8u);
          if (end == End::TunnelClosed) {
            // The next datagram's session dials no more.
            auto again = std::make_shared<std::atomic<bool>>(false);
            // The reader is left empty because no connection is expected for it to read from.
            // Awaiting directly works because this session must return on its own.
            SessionInputs next{m, {}, std::nullopt, f.tunnel, std::make_shared<DatagramQueue>(4), again, {}};
            co_await run_session(std::move(next));
            EXPECT_TRUE(again->load());
            // The one dial is that of the first session, so the second ended before reaching the
            // adapter.
            EXPECT_EQ(f.direct->dials, 1);
          }
          // Ends the echo coroutine, whose receive would otherwise stay pending on a socket local
          // to this block.
          peer.close();
        },
        std::chrono::seconds(5)));
  }
  // Each of these lines belongs to one of the three endings, so together they show that each
  // session ended for the intended reason and not through some other failure.
  EXPECT_TRUE(log.contains(Level::Debug, "outbound sessions flushed; next datagram re-dials"));
  EXPECT_TRUE(log.contains(Level::Debug, "sender queue closed; session evicted"));
  EXPECT_TRUE(log.contains(Level::Debug, "the tunnel's connections were closed"));
}

// The closed flag must be set even when no connection was ever opened, and the failure must be
// logged exactly once. The adapter refuses before making a socket, so nothing is sent to port 9.
TEST(UdpSession, DialFailureClosesTheEntryAfterOneLine) {
  Capture log;
  Fixture f;
  f.direct->refuse = true;
  ASSERT_TRUE(testing::run_bounded(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto closed = std::make_shared<std::atomic<bool>>(false);
        koru_common::Metadata m = testing::conn("", 9);
        m.destination_ip = asio::ip::make_address("127.0.0.1");
        SessionInputs in{m, {}, std::nullopt, f.tunnel, std::make_shared<DatagramQueue>(4), closed, {}};
        co_await run_session(std::move(in));
        EXPECT_TRUE(closed->load());
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(log.count(Level::Debug, "SOCKS5 UDP session to 127.0.0.1:9: dial_udp via DIRECT"), 1u);
}

// The sweeper waits on a manual clock, so 30 seconds of sweeping pass without real delay. Each
// advance has to wait until the sweeper is asleep on the clock again, or the step could fall
// before its wait begins.
TEST(NatSweeper, RemovesEntriesIdleSixtySecondsAndEndsWithTheTable) {
  Capture log;
  ASSERT_TRUE(testing::run_bounded(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
        // A head start keeps the unsigned subtraction below from wrapping: at a reading of 0,
        // 15000 - 60000 would become a huge timestamp.
        clock->advance(std::chrono::seconds(100));
        auto table = std::make_shared<NatTable>();
        const std::uint64_t now = clock_ms(*clock);
        const auto entry = [&](std::uint64_t age) {
          auto e = std::make_shared<NatEntry>();
          // With age 60000 the entry has been idle 45 s at the first tick and exactly 60 s at the
          // second, so it goes. With 59999 it is 1 ms short and stays, which pins the limit as
          // inclusive.
          e->last_activity_ms = now + 15000 - age;  // judged at the next tick, 15 s on
          return e;
        };
        table->insert("old", entry(60000));
        table->insert("young", entry(59999));
        bool ended = false;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
              co_await nat_sweeper(table, std::chrono::seconds(60), std::chrono::seconds(15), clock);
              ended = true;
            },
            asio::detached);
        EXPECT_TRUE(co_await testing::yield_until([&] { return clock->waiting() == 1; }));
        EXPECT_EQ(table->size(), 2u);  // the first tick came at once; nothing was old enough
        clock->advance(std::chrono::seconds(15));
        EXPECT_TRUE(co_await testing::yield_until([&] { return table->size() == 1; }));
        EXPECT_TRUE(table->get("young"));
        std::weak_ptr<NatTable> weak = table;
        // Drops the test's owning pointer. The sweeper can only notice and finish if it does not
        // itself keep the table alive while it sleeps.
        table.reset();
        EXPECT_TRUE(co_await testing::yield_until([&] { return clock->waiting() == 1; }));
        clock->advance(std::chrono::seconds(15));
        // This wait also keeps ended and the other captured locals alive until the sweeper's
        // coroutine has finished with them.
        EXPECT_TRUE(co_await testing::yield_until([&] { return ended; }));
      },
      std::chrono::seconds(5)));
  // Only the second tick evicted anything, and the one remaining entry is "young".
  EXPECT_EQ(log.count(Level::Debug, "UDP NAT sweeper: evicted 1 idle sessions (remaining 1)"), 1u);
  EXPECT_EQ(log.count(Level::Debug, "UDP NAT sweeper: table dropped, exiting"), 1u);
}

}  // namespace
}  // namespace koru_tunnel::udp
