// The host-resolver hook over the main and the proxy-server resolver, the
// lookup inside a DNS upstream's proxy dial (hosts, cache, then the platform
// resolver, never the nameservers), the resolver without a DNS section that
// asks the platform, and one lookup end to end against unbound on loopback.

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "koru_common/dial_scope.hpp"
#include "koru_common/socket_protect.hpp"
#include "koru_dns/dns_factory.hpp"
#include "koru_dns/dns_resolver.hpp"
#include "koru_dns/host_resolver_hook.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "support/zone.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace koru_dns;
using namespace std::chrono_literals;
using host_resolver_hook::ResolverHostHook;
using Ips = std::vector<asio::ip::address>;
using Z = dns_test::ZoneName;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");
asio::ip::address ip(const char* t) { return asio::ip::make_address(t); }

// A resolver with one UDP nameserver on loopback and an empty hosts table, so answers can only
// come from that server or the cache. IPv6 is off unless a test asks for it.
resolver::DnsResolverPtr resolver_for(std::uint16_t port, bool ipv6 = false) {
  resolver::DnsResolver::Parts parts;
  parts.nameservers.push_back(client::DnsClient::new_udp({kLoopback, port}));
  parts.hosts = std::make_shared<koru_trie::HostsTable>();
  parts.ipv6 = ipv6;
  return std::make_shared<resolver::DnsResolver>(std::move(parts));
}

// Drives the io_context until the operation ends and unwraps the value. If it does not end there
// is no T to return, so it throws and the test stops there.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  auto r = dns_test::run(io, std::move(op));
  EXPECT_TRUE(r.has_value()) << "did not end";
  if (!r) throw std::runtime_error("hung");
  return std::move(*r);
}

TEST(HostHook, TheProxyServerResolverAnswersWhenThereIsOne) {
  asio::io_context io;
  // The two servers give different addresses for the same name, so the answer itself shows which
  // resolver was asked.
  dns_test::UdpServer main_ns(io, dns_test::zone({{"node.test", Z::of({"192.0.2.1"})}}));
  dns_test::UdpServer proxy_ns(io, dns_test::zone({{"node.test", Z::of({"192.0.2.2", "192.0.2.3"})}}));
  auto main = resolver_for(main_ns.port());
  ResolverHostHook plain(main);
  ResolverHostHook split(main, resolver_for(proxy_ns.port()));
  EXPECT_EQ(*run(io, plain.lookup_first("node.test")), ip("192.0.2.1"));
  EXPECT_EQ(*run(io, split.lookup("node.test")), (Ips{ip("192.0.2.2"), ip("192.0.2.3")}));
  // This has to come after the lookup above, which filled the cache of the proxy-server resolver.
  // lookup_hosts is an ordinary call that is not run on the io_context.
  EXPECT_EQ(split.lookup_hosts("node.test"), (Ips{ip("192.0.2.2"), ip("192.0.2.3")})) << "from the cache";
  EXPECT_FALSE(split.lookup_hosts("other.test"));
  // A name without an address comes back as an error value that names the host.
  auto missing = run(io, plain.lookup("missing.test"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "koru-dns resolver: no address for missing.test");
}

TEST(ProxyDialLookup, UsesHostsCacheAndThePlatformResolverButNoNameserver) {
  asio::io_context io;
  // The nameserver does know node.test, under an address the platform lookup below does not
  // return. A query sent to it by mistake would show in the result and in the count.
  dns_test::UdpServer ns(io, dns_test::zone({{"node.test", Z::of({"192.0.2.1"})}}));
  // IPv6 is on so that the IPv6 address of the platform answer is kept.
  auto r = resolver_for(ns.port(), true);
  // The platform lookup is set for the whole process, so the previous one is kept and put back at
  // the end of the test.
  auto old = koru_common::socket_protect::set_platform_lookup(
      [](const std::string& host,
         std::uint16_t) -> koru_common::IoResult<std::vector<koru_common::SocketAddr>> {
        if (host != "node.test")
          return koru_common::fail(koru_common::IoError::from_kind(koru_common::IoErrorKind::NotFound));
        return std::vector<koru_common::SocketAddr>{
            {ip("2001:db8::5"), 0}, {ip("192.0.2.9"), 0}, {ip("192.0.2.5"), 0}, {ip("192.0.2.9"), 0}};
      });
  using koru_common::socket_protect::kDnsProxyDial;
  // The scope covers only the awaited lookup. It marks the lookup as part of a DNS upstream's own
  // proxy dial, where asking the nameservers is ruled out.
  auto got = run(io, kDnsProxyDial.scope(koru_common::socket_protect::Marker{}, r->lookup_ips("node.test")));
  // Two checks: the lookup did not fail, and it did find addresses.
  ASSERT_TRUE(got && *got);
  // The result is sorted with IPv4 before IPv6, and the repeated address appears once.
  EXPECT_EQ(**got, (Ips{ip("192.0.2.5"), ip("192.0.2.9"), ip("2001:db8::5")}));
  EXPECT_EQ(ns.queries(), 0u);
  auto failed =
      run(io, kDnsProxyDial.scope(koru_common::socket_protect::Marker{}, r->lookup_ips("gone.test")));
  ASSERT_FALSE(failed);
  // The kind of the platform's error reaches the caller unchanged.
  EXPECT_EQ(failed.error().kind(), koru_common::IoErrorKind::NotFound);
  koru_common::socket_protect::set_platform_lookup(std::move(old));
}

// Without a DNS section names resolve as the system resolves them: the
// document's hosts first, then the platform resolver (the hosts file, where
// localhost is, then the system's nameservers), asked again each time.
TEST(SystemResolver, HostsThenThePlatformEveryTime) {
  asio::io_context io;
  resolver::PlainResolverSpec spec;
  // This setting takes the place of nameservers; the list stays empty, as checked below.
  spec.system = true;
  spec.hosts = std::make_shared<koru_trie::HostsTable>();
  spec.hosts->insert_lowercased(
      "pinned.test", koru_trie::HostsTarget(koru_trie::HostsTarget::Addresses{{ip("192.0.2.77")}}));
  spec.ipv6 = true;
  auto r = resolver::from_plain(std::move(spec));
  EXPECT_TRUE(r->nameservers().empty());

  // The machine's own resolution: localhost is in its hosts file.
  auto local = run(io, r->lookup("localhost"));
  ASSERT_TRUE(local) << local.error().message();
  // The machine may list ::1 for localhost as well, so the test looks for the IPv4 address and
  // does not compare the whole list.
  EXPECT_NE(std::find(local->begin(), local->end(), kLoopback), local->end());

  int platform = 0;
  // Replaced only now, because the localhost lookup above has to reach the real system resolver.
  // The lambda refers to the local counter, so it must be taken out again before this test
  // returns.
  auto old = koru_common::socket_protect::set_platform_lookup(
      [&platform](const std::string& host,
                  std::uint16_t) -> koru_common::IoResult<std::vector<koru_common::SocketAddr>> {
        ++platform;
        if (host != "node.test")
          return koru_common::fail(koru_common::IoError(koru_common::IoErrorKind::NotFound, "no such host"));
        return std::vector<koru_common::SocketAddr>{{ip("2001:db8::5"), 0}, {ip("192.0.2.9"), 0}};
      });
  EXPECT_EQ(*run(io, r->lookup("pinned.test")), Ips{ip("192.0.2.77")});
  EXPECT_EQ(platform, 0) << "the document's hosts answer first";
  // The platform put the IPv6 address first; the resolver returns IPv4 first.
  EXPECT_EQ(*run(io, r->lookup("node.test")), (Ips{ip("192.0.2.9"), ip("2001:db8::5")}));
  EXPECT_EQ(*run(io, r->lookup("node.test")), (Ips{ip("192.0.2.9"), ip("2001:db8::5")}));
  EXPECT_EQ(platform, 2) << "no answer is kept: the platform is asked each time";
  auto missing = run(io, r->lookup("missing.test"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), koru_common::IoErrorKind::NotFound);
  koru_common::socket_protect::set_platform_lookup(std::move(old));
}

// The configuration's path: the factory bootstraps a nameserver given by
// name through a default nameserver, and the resolver answers through it.
TEST(EndToEnd, UnboundOnLoopbackThroughTheFactory) {
  auto bin = dns_test::find_program("unbound");
  KORU_REQUIRE_PEER(bin, "unbound is not installed");
  asio::io_context io;
  dns_test::TempDir dir;
  const std::uint16_t port = dns_test::free_port();
  const auto conf = dir.write("unbound.conf", dns_test::unbound_conf(dir.path(), port));
  // With -d unbound stays in the foreground, so the process started here is the server itself and
  // not a parent that exits at once.
  auto peer = dns_test::Peer::start({*bin, "-d", "-c", conf.string()}, dir.path() / "unbound.log");
  ASSERT_TRUE(peer);
  auto probe = client::DnsClient::new_udp({kLoopback, port});
  // A short timeout, because queries sent before the server listens should be given up quickly.
  probe->set_timeout(100ms);
  bool up = false;
  // Up to 500 attempts with a pause of 10 ms after each failed one, so at least 5 seconds pass
  // before the test gives up.
  for (int i = 0; i < 500 && !up; ++i) {
    auto r = dns_test::run(io, client::lookup_name(probe, "www.test", message::type::A), 2s);
    // The first test is for the probe having ended within 2 seconds, the second for the lookup
    // having succeeded.
    up = r && *r;
    if (!up) std::this_thread::sleep_for(10ms);  // the peer is still starting
  }
  ASSERT_TRUE(up);

  resolver::ResolverSpec spec;
  // One unbound plays both parts: it is asked for the address of ns.test as the default
  // nameserver, and it is the server that this name leads to.
  spec.nameservers.push_back(*upstream::parse_nameserver(fmt::format("udp://ns.test:{}", port)));
  spec.default_nameservers.push_back(*upstream::parse_nameserver(fmt::format("udp://127.0.0.1:{}", port)));
  spec.hosts = std::make_shared<koru_trie::HostsTable>();
  spec.ipv6 = true;
  auto built = run(io, resolver_factory({})->bootstrap(std::move(spec)));
  ASSERT_TRUE(built) << built.error();
  // The factory returns a more general pointer, so the cast is needed to look at the nameservers.
  auto r = std::dynamic_pointer_cast<resolver::DnsResolver>(*built);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nameservers()[0]->transport().server.to_string(), fmt::format("127.0.0.1:{}", port));
  // The capital letters show that the case of the question does not matter for the answer.
  auto got = run(io, r->lookup_ips("WWW.test"));
  ASSERT_TRUE(got && *got) << (got ? "no address" : got.error().message());
  EXPECT_EQ(**got, (Ips{ip("192.0.2.10"), ip("2001:db8::10")}));
  auto nx = run(io, r->lookup_for_query("nope.test", message::type::A));
  ASSERT_TRUE(nx);
  // A name that does not exist is a valid answer with its own kind here, not an error.
  EXPECT_EQ(nx->kind, resolver::QueryAnswer::Kind::NxDomain);
}

}  // namespace
