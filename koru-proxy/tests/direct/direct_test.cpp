// DIRECT against loopback echo servers: IPv4 and IPv6 candidates, a refused
// first candidate, the direct-nameserver resolver, UDP on direct sockets, and
// the refusal of the proxy's own listeners.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <koru_common/own_endpoints.hpp>
#include <koru_common/socket_protect.hpp>
#include "direct/adapter.hpp"

#include "support/peers.hpp"

namespace {

using koru_common::AdapterType;
using koru_common::IoResult;
using koru_common::Metadata;
using koru_common::SocketAddr;
using koru_proxy::DirectAdapter;
using proxy_test::run_bounded;

const asio::ip::address kV4 = asio::ip::make_address("127.0.0.1");
const asio::ip::address kV6 = asio::ip::make_address("::1");

bool have_ipv6() {
  asio::io_context io;
  asio::error_code ec;
  asio::ip::tcp::acceptor a(io);
  a.open(asio::ip::tcp::v6(), ec);
  if (!ec) a.bind({kV6, 0}, ec);
  return !ec;
}

// A resolver standing for the direct-nameserver one: fixed answers, and it
// counts its lookups.
class FixedResolver final : public koru_common::HostResolver {
 public:
  explicit FixedResolver(std::vector<asio::ip::address> answer) : answer_(std::move(answer)) {}
  asio::awaitable<IoResult<asio::ip::address>> lookup_first(std::string) override { co_return answer_.at(0); }
  asio::awaitable<IoResult<std::vector<asio::ip::address>>> lookup(std::string host) override {
    ++lookups;
    last = host;
    co_return answer_;
  }
  std::optional<std::vector<asio::ip::address>> lookup_hosts(std::string_view) override { return std::nullopt; }
  int lookups = 0;
  std::string last;

 private:
  std::vector<asio::ip::address> answer_;
};

// Replaces the platform lookup for one test.
struct PlatformLookup {
  explicit PlatformLookup(koru_common::socket_protect::PlatformLookup f)
      : before(koru_common::socket_protect::set_platform_lookup(std::move(f))) {}
  ~PlatformLookup() { koru_common::socket_protect::set_platform_lookup(before); }
  koru_common::socket_protect::PlatformLookup before;
};

Metadata tcp_to(std::string host, std::optional<asio::ip::address> ip, std::uint16_t port) {
  Metadata m;
  m.host = host;
  m.destination_ip = ip;
  m.destination_port = port;
  return m;
}

TEST(DirectAdapter, NamesAndRelayHop) {
  DirectAdapter direct(AdapterType::Direct, nullptr);
  DirectAdapter compatible(AdapterType::Compatible, nullptr);
  EXPECT_EQ(direct.name(), "DIRECT");
  EXPECT_EQ(compatible.name(), "COMPATIBLE");
  EXPECT_EQ(compatible.adapter_type(), AdapterType::Compatible);
  EXPECT_TRUE(direct.support_udp());
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto [ours, peer] = koru_common::duplex_pipe(co_await asio::this_coro::executor);
    koru_common::ProxyStream* given = ours.get();
    auto r = co_await direct.connect_over(std::move(ours), Metadata{});
    EXPECT_TRUE(r && r->get() == given) << "the very stream it was given";
  }));
}

TEST(DirectAdapter, ConnectsOverTheCandidates) {
  asio::io_context io;
  proxy_test::TcpEcho echo4(io, kV4);
  const bool v6 = have_ipv6();
  std::optional<proxy_test::TcpEcho> echo6;
  if (v6) echo6.emplace(io, kV6);
  // "dual.test" answers ::1 first, where nothing listens on echo4's port: the
  // first candidate is refused and the race moves on to 127.0.0.1.
  PlatformLookup lookup([&](const std::string& host, std::uint16_t port) -> IoResult<std::vector<SocketAddr>> {
    if (host == "dual.test") return std::vector<SocketAddr>{{kV6, port}, {kV4, port}};
    if (host == "four.test") return std::vector<SocketAddr>{{kV4, port}};
    return koru_common::fail(koru_common::IoError(koru_common::IoErrorKind::NotFound, "no such host"));
  });
  struct Case {
    const char* what;
    Metadata metadata;
    std::string expect;
  };
  std::vector<Case> cases = {
      {"IPv4 destination address", tcp_to("", kV4, echo4.port()), "hello"},
      {"IPv4 literal host", tcp_to("127.0.0.1", std::nullopt, echo4.port()), "hello"},
      {"a name, resolved", tcp_to("four.test", std::nullopt, echo4.port()), "hello"},
      {"refused first candidate", tcp_to("dual.test", std::nullopt, echo4.port()), "hello"},
      {"address wins over the host without a direct resolver", tcp_to("unknown.test", kV4, echo4.port()), "hello"},
      {"unknown name", tcp_to("unknown.test", std::nullopt, echo4.port()), "IO error: no such host"},
      {"no destination", tcp_to("", std::nullopt, 80), "Proxy error: direct: metadata has no destination"},
  };
  if (v6) {
    cases.push_back({"IPv6 destination address", tcp_to("", kV6, echo6->port()), "hello"});
    cases.push_back({"bracketed IPv6 literal host", tcp_to("[::1]", std::nullopt, echo6->port()), "hello"});
  }
  DirectAdapter direct(AdapterType::Direct, nullptr);
  for (Case& c : cases) {
    std::string got = "hung";
    std::thread runner([&] { io.run_for(std::chrono::seconds(10)); });
    const bool finished = run_bounded([&]() -> asio::awaitable<void> {
      auto stream = co_await direct.dial_tcp(c.metadata);
      if (!stream) {
        got = stream.error().message();
        co_return;
      }
      EXPECT_NE((*stream)->raw_tcp(), nullptr) << c.what;
      got = co_await proxy_test::echo_round(**stream, "hello");
    });
    io.stop();
    runner.join();
    io.restart();
    EXPECT_TRUE(finished) << c.what;
    EXPECT_EQ(got, c.expect) << c.what;
  }
}

TEST(DirectAdapter, DirectNameserverResolvesTheHostEvenWithAnAddress) {
  asio::io_context io;
  proxy_test::TcpEcho echo(io, kV4);
  auto resolver = std::make_shared<FixedResolver>(std::vector<asio::ip::address>{kV4});
  DirectAdapter direct(AdapterType::Direct, resolver);
  std::thread runner([&] { io.run_for(std::chrono::seconds(10)); });
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    // The destination address is one where nothing listens: only the host's
    // own resolution reaches the echo.
    auto stream = co_await direct.dial_tcp(tcp_to("echo.test", asio::ip::make_address("127.0.0.2"), echo.port()));
    EXPECT_TRUE(stream) << (stream ? "" : stream.error().message());
    if (stream) {
      EXPECT_EQ(co_await proxy_test::echo_round(**stream, "via resolver"), "via resolver");
    }
    EXPECT_EQ(resolver->last, "echo.test");

    // A UDP flow whose host was restored from a fake address keeps its address.
    Metadata fake = tcp_to("echo.test", kV4, 53);
    fake.network = koru_common::NetworkType::Udp;
    fake.dns_mode = koru_common::DnsMode::FakeIp;
    const int before = resolver->lookups;
    auto candidates = co_await direct.resolve_destination(fake);
    EXPECT_TRUE((candidates && candidates->size() == 1 && candidates->front() == SocketAddr{kV4, 53}));
    EXPECT_EQ(resolver->lookups, before);
  }));
  io.stop();
  runner.join();
}

TEST(DirectAdapter, ResolverFailuresReadAsDnsErrors) {
  auto empty = std::make_shared<FixedResolver>(std::vector<asio::ip::address>{});
  DirectAdapter direct(AdapterType::Direct, empty);
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await direct.dial_tcp(tcp_to("nothing.test", std::nullopt, 80));
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), "DNS error: direct: no address for nothing.test");
  }));
}

TEST(DirectAdapter, UdpToAddressesUsesOneUnconnectedSocket) {
  asio::io_context io;
  proxy_test::UdpEcho a(io, kV4, "a:");
  proxy_test::UdpEcho b(io, kV4, "b:");
  DirectAdapter direct(AdapterType::Direct, nullptr);
  const std::vector<std::pair<std::uint16_t, std::string>> flows = {{a.port(), "one"}, {b.port(), "two"}};
  const std::vector<std::string> expect = {"a:one", "b:two"};
  std::thread runner([&] { io.run_for(std::chrono::seconds(10)); });
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    Metadata m = tcp_to("", kV4, a.port());
    m.network = koru_common::NetworkType::Udp;
    auto conn = co_await direct.dial_udp(m);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    std::vector<std::string> replies;
    for (const auto& [port, text] : flows) {
      // An IPv4-mapped target goes out as plain IPv4.
      const auto mapped = asio::ip::make_address_v6(asio::ip::v4_mapped, kV4.to_v4());
      auto sent = co_await (*conn)->send_to(proxy_test::bytes(text), SocketAddr{mapped, port});
      EXPECT_TRUE(sent) << (sent ? "" : sent.error().message());
      std::array<std::uint8_t, 64> buf{};
      auto got = co_await (*conn)->recv_from(buf);
      EXPECT_TRUE(got);
      if (!got) co_return;
      EXPECT_EQ(got->from, (SocketAddr{kV4, port})) << "the actual source";
      replies.emplace_back(reinterpret_cast<const char*>(buf.data()), got->size);
    }
    EXPECT_EQ(replies, expect);
  }));
  io.stop();
  runner.join();
}

TEST(DirectAdapter, UdpThroughTheDirectResolverIsConnected) {
  asio::io_context io;
  proxy_test::UdpEcho echo(io, kV4, "r:");
  auto resolver = std::make_shared<FixedResolver>(std::vector<asio::ip::address>{kV4});
  DirectAdapter direct(AdapterType::Direct, resolver);
  std::thread runner([&] { io.run_for(std::chrono::seconds(10)); });
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    Metadata m = tcp_to("echo.test", std::nullopt, echo.port());
    m.network = koru_common::NetworkType::Udp;
    auto conn = co_await direct.dial_udp(m);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    // Connected: the target named here is ignored.
    auto sent = co_await (*conn)->send_to(proxy_test::bytes("x"), SocketAddr{kV4, 9});
    EXPECT_TRUE(sent);
    std::array<std::uint8_t, 16> buf{};
    auto got = co_await (*conn)->recv_from(buf);
    EXPECT_TRUE(got && std::string(reinterpret_cast<const char*>(buf.data()), got->size) == "r:x");
  }));
  io.stop();
  runner.join();
}

// A destination that is one of the core's own listeners is refused before
// any connect, by address or by a name that resolves there; the other
// candidates of a name still go, and once the listener is gone the same
// destination is dialled again.
TEST(DirectAdapter, RefusesTheProxysOwnListeners) {
  namespace own_endpoints = koru_common::own_endpoints;
  asio::io_context io;
  proxy_test::TcpEcho echo(io, kV4);
  const std::uint16_t port = echo.port();
  const SocketAddr lan{asio::ip::make_address("192.0.2.7"), port};
  PlatformLookup lookup([&](const std::string& host, std::uint16_t p) -> IoResult<std::vector<SocketAddr>> {
    if (host == "localhost") return std::vector<SocketAddr>{{kV6, p}, {kV4, p}};
    if (host == "lan.test") return std::vector<SocketAddr>{lan};
    if (host == "both.test") return std::vector<SocketAddr>{lan, {kV4, p}};
    return koru_common::fail(koru_common::IoError(koru_common::IoErrorKind::NotFound, "no such host"));
  });
  DirectAdapter direct(AdapterType::Direct, nullptr);
  std::thread runner([&] { io.run_for(std::chrono::seconds(10)); });
  const auto dial = [&](Metadata m) {
    std::string got = "hung";
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto stream = co_await direct.dial_tcp(m);
      if (!stream) {
        got = stream.error().message();
        co_return;
      }
      got = co_await proxy_test::echo_round(**stream, "hello");
    }));
    return got;
  };
  const std::string refused = fmt::format(
      "Proxy error: direct: refusing to dial 127.0.0.1:{}: it is this proxy's own listener (a request aimed "
      "at the proxy itself would loop)",
      port);
  {
    const own_endpoints::Registration own = own_endpoints::add(SocketAddr{kV4, port});
    EXPECT_EQ(dial(tcp_to("", kV4, port)), refused);
    EXPECT_EQ(dial(tcp_to("127.0.0.1", std::nullopt, port)), refused);
    EXPECT_NE(dial(tcp_to("localhost", std::nullopt, port)).find("refusing to dial [::1]:"),
              std::string::npos);
  }
  {
    const own_endpoints::Registration own = own_endpoints::add(lan);
    EXPECT_EQ(
        dial(tcp_to("lan.test", std::nullopt, port)),
        fmt::format("Proxy error: direct: refusing to dial 192.0.2.7:{}: it is this proxy's own listener (a "
                    "request aimed at the proxy itself would loop)",
                    port));
    EXPECT_EQ(dial(tcp_to("both.test", std::nullopt, port)), "hello") << "the other candidate still goes";
  }
  EXPECT_EQ(dial(tcp_to("", kV4, port)), "hello") << "the listener is gone";
  io.stop();
  runner.join();
}

}  // namespace
