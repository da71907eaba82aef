#include "groups/relay.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <koru_proxy/groups.hpp>
#include <koru_proxy/http/adapter.hpp>
#include <koru_proxy/socks5/adapter.hpp>

#include "support/loopback.hpp"
#include "support/peers.hpp"
#include "koru_test/require_peer.hpp"

using namespace group_test;
using namespace koru_proxy;

namespace {

// Leaves destination_ip at its default; a test that needs an address sets it itself, as RelayPeers
// does.
Metadata to(std::string host, std::uint16_t port) {
  Metadata m;
  m.host = koru_common::CompactText(host);
  m.destination_port = port;
  return m;
}

// A group-like outbound whose selection is always `next`.
class Pointer final : public koru_common::OutboundAdapter {
 public:
  Pointer(std::string name, AdapterPtr next) : name_(std::move(name)), next_(std::move(next)) {}
  std::string_view name() const noexcept override { return name_; }
  koru_common::AdapterType adapter_type() const noexcept override {
    return koru_common::AdapterType::Selector;
  }
  // m is a reference held across the suspension, so the caller has to keep the Metadata alive
  // until the dial ends.
  asio::awaitable<Result<ProxyStreamPtr, ProxyError>> dial_tcp(const Metadata& m) override {
    co_return co_await next_->dial_tcp(m);
  }
  asio::awaitable<Result<koru_common::PacketConnPtr, ProxyError>> dial_udp(const Metadata&) override {
    co_return koru_common::fail(ProxyError::not_supported("udp"));
  }
  // This is what lets the expansion step from a group to its member; for a Pointer there is always
  // one more level to follow.
  AdapterPtr current_member(const Metadata&) const override { return next_; }
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }

 private:
  std::string name_;
  AdapterPtr next_;
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

// Wraps from the inside out, so the last name made is the outermost: pointers(3, a) gives p2 -> p1
// -> p0 -> a, and zero levels return the leaf itself.
AdapterPtr pointers(std::size_t levels, AdapterPtr leaf) {
  for (std::size_t i = 0; i < levels; ++i) leaf = std::make_shared<Pointer>(fmt::format("p{}", i), leaf);
  return leaf;
}

class Relay : public ::testing::Test {
 protected:
  // Hops whose servers are real loopback listeners; hop 0 reaches the echo
  // server, and every later hop announces itself in the stream.
  std::shared_ptr<LoopbackOutbound> hop(std::string name) {
    // The fixture keeps the server because the outbound is given just its port; the listener has
    // to last until the test's final dial.
    servers_.push_back(std::make_unique<Server>(io, Server::echo()));
    return std::make_shared<LoopbackOutbound>(std::move(name), servers_.back()->port());
  }
  // The lines the echo server sent back after the chain was dialled.
  std::string dial_and_echo(std::vector<AdapterPtr> hops, const Metadata& m, std::size_t want) {
    // The coroutine refers to the temporary lambda, hops and m, which is valid because run
    // finishes it within this one expression.
    return run(io, [&]() -> asio::awaitable<std::string> {
      auto stream = co_await relay::dial_tcp(std::move(hops), counters, m);
      if (!stream) co_return "error: " + stream.error().message();
      co_return co_await read_text(**stream, want);
    }());
  }

  // Declared before servers_, so it is destroyed after them; the servers are built on this
  // context.
  asio::io_context io;
  std::vector<std::unique_ptr<Server>> servers_;
  // Stays null unless a test sets it, so the other tests dial without counting.
  koru_common::TrafficCountersPtr counters;
};

}  // namespace

TEST_F(Relay, ChainOverLoopbackHops) {
  auto a = hop("a");
  auto b = hop("b");
  auto c = hop("c");
  const Metadata dest = to("dest.test", 443);
  // Hop a has no line, as it opens the connection itself. Hop b is asked to reach c's server and c
  // the final destination, so each line names what comes next in the chain.
  const std::string want = fmt::format("HOP b {}\nHOP c dest.test:443\n", c->detail_text());
  counters = std::make_shared<koru_common::TrafficCounters>();
  EXPECT_EQ(dial_and_echo({a, b, c}, dest, want.size()), want);
  // Hop 0 dialled the server of hop 1; the counters saw the whole exchange.
  EXPECT_EQ(a->targets(), std::vector<std::string>{b->detail_text()});
  // Both counters equal the echoed text: the hop lines go up once and come back once, "HOP c
  // dest.test:443\n" being 20 bytes each way.
  EXPECT_EQ(counters->upload.load(), want.size());
  EXPECT_EQ(counters->download.load(), want.size());
}

TEST_F(Relay, GroupsAreExpanded) {
  auto a = hop("a");
  auto b = hop("b");
  auto c = hop("c");
  auto d = hop("d");
  GroupSettings s;
  s.name = "pick";
  s.members = {c, d};
  auto select = std::make_shared<Selector>(s);
  // Moves the choice away from the first member, c, so the test can tell following the current
  // choice from taking the first entry.
  ASSERT_TRUE(select->select("d").has_value());
  auto inner = RelayGroup::create("inner", {a, b});
  ASSERT_TRUE(inner.has_value());

  // [relay(a, b), select -> d]: a, b, d.
  const Metadata dest = to("dest.test", 80);
  // The relay group is spliced in as its two hops and the select group becomes its one chosen
  // member, so two entries turn into three.
  auto expanded = relay::expand_hops({*inner, select}, dest);
  ASSERT_TRUE(expanded.has_value());
  ASSERT_EQ(expanded->size(), 3u);
  EXPECT_EQ((*expanded)[2], d);
  const std::string want = fmt::format("HOP b {}\nHOP d dest.test:80\n", d->detail_text());
  EXPECT_EQ(dial_and_echo({*inner, select}, dest, want.size()), want);

  // A relay group dials the same way.
  auto outer = RelayGroup::create("outer", {*inner, select});
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(run(io,
                [&]() -> asio::awaitable<std::string> {
                  auto stream = co_await (*outer)->dial_tcp(dest);
                  if (!stream) co_return stream.error().message();
                  co_return co_await read_text(**stream, want.size());
                }()),
            want);

  // Sixteen levels of selection are followed; seventeen are refused.
  EXPECT_TRUE(relay::expand_hops({a, pointers(16, b)}, dest).has_value());
  auto deep = relay::expand_hops({a, pointers(17, b)}, dest);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "Proxy error: relay: group expansion exceeds depth 16");
}

TEST_F(Relay, Errors) {
  auto a = hop("a");
  auto b = hop("b");
  auto c = hop("c");
  auto refusing = hop("refusing");
  // Makes this hop refuse to run over a stream that an earlier hop opened, so it can fail in the
  // middle or at the end of a chain.
  refusing->refuse_over = true;
  std::uint16_t closed_port = 0;
  {
    Server gone(io, Server::echo());
    closed_port = gone.port();
  }
  auto unreachable = std::make_shared<LoopbackOutbound>("unreachable", closed_port);
  const Metadata dest = to("dest.test", 443);

  struct Case {
    std::string name;
    std::vector<AdapterPtr> hops;
    std::string want;  // prefix of the error
  } cases[] = {
      {"one hop", {a}, "error: Proxy error: relay: chain resolved to fewer than 2 hops (1)"},
      {"one hop through a group",
       {pointers(3, a)},
       "error: Proxy error: relay: chain resolved to fewer than 2 hops (1)"},
      {"none", {}, "error: Proxy error: relay: chain resolved to fewer than 2 hops (0)"},
      {"first hop cannot connect", {unreachable, a}, "error: relay chain failed at hop 0: IO error: "},
      {"middle hop refuses",
       {a, refusing, c},
       "error: relay chain failed at hop 1: Proxy error: refusing refused the hop"},
      {"last hop refuses",
       {a, b, refusing},
       "error: relay chain failed at hop 2: Proxy error: refusing refused the hop"},
  };
  for (const auto& e : cases) {
    // One byte is enough to ask for, since each case should fail before anything is read; a dial
    // that worked would give text without the "error: " prefix.
    const std::string got = dial_and_echo(e.hops, dest, 1);
    // rfind at position 0 is a prefix test. The text after "IO error: " comes from the system and
    // can differ between platforms.
    EXPECT_EQ(got.rfind(e.want, 0), 0u) << e.name << ": " << got;
  }
}

// koru's own HTTP CONNECT and SOCKS5 outbounds as the hops, in front of
// tinyproxy and dante-server on loopback: the HTTP hop (chosen by a select
// group) opens the way to dante, the SOCKS5 hop runs its handshake over it
// towards a loopback echo server.
TEST(RelayPeers, HttpThenSocks5) {
  const auto tinyproxy = proxy_test::find_program("tinyproxy");
  KORU_REQUIRE_PEER(tinyproxy, "tinyproxy is not installed (scripts/setup installs it)");
  const auto danted = proxy_test::find_program("danted");
  KORU_REQUIRE_PEER(danted, "danted (dante-server) is not installed (scripts/setup installs it)");
  proxy_test::TempDir dir;
  const std::uint16_t http_port = proxy_test::free_port();
  // With no ConnectPort line tinyproxy allows CONNECT to any port, which is needed here because
  // the SOCKS port is picked at run time.
  const auto http_conf = dir.write(
      "tinyproxy.conf", fmt::format("User nobody\nGroup nogroup\nPort {}\nListen 127.0.0.1\nTimeout 60\n"
                                    "Allow 127.0.0.1\nMaxClients 20\n",
                                    http_port));
  auto http_peer =
      proxy_test::Peer::start({*tinyproxy, "-d", "-c", http_conf.string()}, dir.path() / "t.log");
  const std::uint16_t socks_port = proxy_test::free_port();
  auto socks_peer = koru_test::start_dante(*danted, dir, socks_port);
  ASSERT_TRUE(http_peer && socks_peer);
  // A started process isn't yet a listening one, so both ports must accept before the chain is
  // dialled.
  ASSERT_TRUE(proxy_test::accepting(http_port));
  ASSERT_TRUE(proxy_test::accepting(socks_port));

  auto http = std::make_shared<HttpAdapter>("up", "127.0.0.1", http_port, std::nullopt, false, false,
                                            HttpAdapter::Headers{}, nullptr);
  auto socks =
      std::make_shared<Socks5Adapter>("inner", "127.0.0.1", socks_port, std::nullopt, false, false, nullptr);
  GroupSettings s;
  s.name = "front";
  s.members = {http};
  auto front = std::make_shared<Selector>(s);

  asio::io_context io;
  proxy_test::TcpEcho echo(io, asio::ip::make_address("127.0.0.1"));
  // The echo server needs its own thread to answer while run_bounded holds this one. From here to
  // the join there is no ASSERT: an early return would destroy a joinable thread, which calls
  // std::terminate.
  std::thread runner([&] { io.run_for(std::chrono::seconds(15)); });
  // Stays in place if the coroutine never gets to assign it, which tells a hang apart from a dial
  // error in the final comparison.
  std::string got = "hung";
  const std::vector<AdapterPtr> hops{front, socks};
  const bool finished = proxy_test::run_bounded([&]() -> asio::awaitable<void> {
    Metadata dest = to("127.0.0.1", echo.port());
    dest.destination_ip = asio::ip::make_address("127.0.0.1");
    auto stream = co_await relay::dial_tcp(hops, nullptr, dest);
    if (!stream) {
      got = stream.error().message();
      co_return;
    }
    got = co_await proxy_test::echo_round(**stream, "through two proxies");
  });
  // Stopping first lets the join return at once instead of waiting for the 15 seconds of run_for
  // to pass.
  io.stop();
  runner.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(got, "through two proxies");
}
