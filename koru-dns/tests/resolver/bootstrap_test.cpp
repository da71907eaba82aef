// Building the resolver: clients by scheme with their labels and addresses,
// the checks of the lists, the system's nameservers from a resolv.conf before
// the fixed servers, and the bootstrap of nameserver host names over loopback
// servers that the test names in the settings.

#include <gtest/gtest.h>

#include "koru_common/log.hpp"
#include "koru_dns/dns_resolver.hpp"
#include "koru_dns/upstream.hpp"
#include "support/dns_test_util.hpp"
#include "support/fake_outbound.hpp"
#include "support/peer_process.hpp"
#include "support/zone.hpp"

namespace {

using namespace koru_dns;
using namespace std::chrono_literals;
using resolver::ResolverBuildError;
using Z = dns_test::ZoneName;
using koru_common::log::Capture;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");
asio::ip::address ip(const char* t) { return asio::ip::make_address(t); }

// Returns the whole parse result: build_nameserver takes its spec, while the lists of a
// ResolverSpec take the entry itself. The text has to be one that parses.
upstream::ParsedNameserver parsed(const char* text) {
  auto p = upstream::parse_nameserver(text);
  EXPECT_TRUE(p) << text;
  return *p;
}

TEST(BuildNameserver, AddressesLabelsAndTransportsByScheme) {
  struct Case {
    const char* text;
    client::UpstreamTransport::Kind kind;
    const char* server;  // socket address dialled
    const char* label;
  };
  // The addresses that host names were resolved to beforehand. Only dns.example is known here.
  const AddressMap boot{{"dns.example", ip("192.0.2.53")}};
  const std::vector<Case> cases{
      {"udp://192.0.2.1:5353", client::UpstreamTransport::Kind::Udp, "192.0.2.1:5353",
       "udp://192.0.2.1:5353"},
      {"tcp://dns.example", client::UpstreamTransport::Kind::Tcp, "192.0.2.53:53", "tcp://192.0.2.53:53"},
      {"udp://unknown.example", client::UpstreamTransport::Kind::Udp, "192.0.2.1:53", "udp://192.0.2.1:53"},
      {"tls://192.0.2.2#dot.example", client::UpstreamTransport::Kind::Tls, "192.0.2.2:853",
       "tls://192.0.2.2#dot.example"},
      {"tls://192.0.2.2", client::UpstreamTransport::Kind::Tls, "192.0.2.2:853", "tls://192.0.2.2"},
      {"tls://[2001:db8::2]:8853", client::UpstreamTransport::Kind::Tls, "[2001:db8::2]:8853",
       "tls://[2001:db8::2]:8853"},
      {"https://dns.example:8443/q", client::UpstreamTransport::Kind::Https, "192.0.2.53:8443",
       "https://dns.example:8443/q"},
      {"https://dns.example/dns-query", client::UpstreamTransport::Kind::Https, "192.0.2.53:443",
       "https://dns.example/dns-query"},
  };
  for (const Case& c : cases) {
    auto ns = resolver::build_nameserver(parsed(c.text).spec, boot, nullptr);
    EXPECT_EQ(ns->transport().kind, c.kind) << c.text;
    EXPECT_EQ(ns->transport().server.to_string(), c.server) << c.text;
    EXPECT_EQ(ns->label(), c.label) << c.text;
    EXPECT_EQ(ns->timeout(), client::kQueryTimeout) << c.text;
    // No proxy was passed in, so there is no host to hand over to one, even for entries given by
    // name.
    EXPECT_FALSE(ns->proxy_host()) << c.text;
  }
}

TEST(BuildNameserver, AProxiedNameKeepsItsHostForTheProxy) {
  auto proxy = std::make_shared<dns_test::FakeOutbound>();
  const AddressMap boot{{"dns.example", ip("192.0.2.53")}};
  auto ns = resolver::build_nameserver(parsed("tcp://dns.example:5353").spec, boot, proxy);
  // The map does know dns.example, but behind a proxy its address is not used. The server field
  // gets the placeholder with the real port, and the name travels in proxy_host.
  EXPECT_EQ(ns->transport().server.to_string(), "192.0.2.1:5353");
  ASSERT_TRUE(ns->proxy_host());
  EXPECT_EQ(ns->proxy_host()->host, "dns.example");
  EXPECT_EQ(ns->proxy_host()->port, 5353);
  EXPECT_EQ(ns->label(), "tcp://192.0.2.1:5353 via relay");
  // An rcode entry contacts no server, so an empty address map is enough. The proxy is still kept
  // on the client.
  auto rcode = resolver::build_nameserver(parsed("rcode://refused").spec, {}, proxy);
  EXPECT_EQ(rcode->transport().kind, client::UpstreamTransport::Kind::Rcode);
  EXPECT_EQ(rcode->proxy(), proxy);
}

TEST(SystemNameservers, ResolvConfLinesWithoutLoopback) {
  dns_test::TempDir dir;
  // The lines cover one case each: loopback in both families, an IPv6 zone, a repeated address, a
  // word that is no address, and extra blanks around the keyword.
  const auto path = dir.write("resolv.conf",
                              "# comment\n"
                              "search example\n"
                              "nameserver 127.0.0.53\n"
                              "nameserver 192.0.2.10\n"
                              "nameserver ::1\n"
                              "nameserver fe80::1%eth0\n"
                              "nameserver 192.0.2.10\n"
                              "nameserver not-an-address\n"
                              "  nameserver   2001:db8::10  \n");
  EXPECT_EQ(resolver::system_nameservers(path),
            (std::vector{ip("192.0.2.10"), ip("fe80::1"), ip("2001:db8::10")}));
  // A file that cannot be found counts as one without nameservers and is not an error.
  EXPECT_TRUE(resolver::system_nameservers(dir.path() / "missing").empty());

  resolver::ResolverSettings settings;
  settings.resolv_conf = path;
  settings.bootstrap_servers = {{kLoopback, 5300}};
  auto servers = resolver::bootstrap_servers(settings);
  // Three servers, not four: while resolv.conf yields any usable address, the fixed server is not
  // added to the list.
  ASSERT_EQ(servers.size(), 3u);
  // A resolv.conf line has no port, so 53 is filled in; the fixed servers bring their own.
  EXPECT_EQ(servers[0].to_string(), "192.0.2.10:53");
  const auto only_loopback = dir.write("loopback.conf", "nameserver 127.0.0.1\nnameserver ::1\n");
  // Both addresses in this file are loopback and are dropped, so the list is empty and the fixed
  // server takes over.
  settings.resolv_conf = only_loopback;
  servers = resolver::bootstrap_servers(settings);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].to_string(), "127.0.0.1:5300");
}

// Shared by the tests that run the whole bootstrap. A test changes `settings` and starts its
// loopback servers on `io` before it calls build, which then drives the servers and the bootstrap
// on that same io_context.
class Bootstrap : public ::testing::Test {
 protected:
  // Parses both lists into a spec with an empty hosts table, so that no name is answered from
  // hosts.
  resolver::ResolverSpec spec_of(std::vector<const char*> main, std::vector<const char*> defaults = {}) {
    resolver::ResolverSpec spec;
    for (auto* t : main) spec.nameservers.push_back(parsed(t));
    for (auto* t : defaults) spec.default_nameservers.push_back(parsed(t));
    spec.hosts = std::make_shared<koru_trie::HostsTable>();
    return spec;
  }
  // The outer result tells whether the coroutine ended at all, the inner one whether the resolver
  // could be built. Only the inner one is left to the test.
  koru_common::Result<resolver::DnsResolverPtr, ResolverBuildError> build(resolver::ResolverSpec spec) {
    auto r = dns_test::run(io, resolver::bootstrap(std::move(spec), settings));
    EXPECT_TRUE(r) << "did not end";
    return std::move(*r);
  }
  asio::io_context io;
  dns_test::TempDir dir;
  resolver::ResolverSettings settings;
};

TEST_F(Bootstrap, ListChecks) {
  struct Case {
    resolver::ResolverSpec spec;
    const char* error;
  };
  // The main entries are plain addresses in all but the last field under test, so each spec has
  // one thing for the checks to object to.
  auto proxied_default = spec_of({"1.1.1.1"}, {"udp://9.9.9.9#node"});
  proxied_default.default_nameservers[0].proxy = "node";
  auto unknown = spec_of({"udp://1.1.1.1"});
  // The spec defines no outbound by this name, so the reference cannot be resolved.
  unknown.nameservers[0].proxy = "nowhere";
  std::vector<Case> cases;
  // A proxy on a default nameserver is reported through the same error as an unknown proxy, with
  // the explanation placed inside the quoted proxy name.
  cases.push_back(
      {std::move(proxied_default),
       "nameserver 'udp://9.9.9.9:53' references proxy 'node (default-nameserver may not use #PROXY or "
       "?proxy=)', which is not defined"});
  cases.push_back(
      {std::move(unknown), "nameserver 'udp://1.1.1.1:53' references proxy 'nowhere', which is not defined"});
  // The default nameservers are what host names get resolved with, so one that is itself given by
  // name would need a lookup before any server is available.
  cases.push_back({spec_of({"1.1.1.1"}, {"tls://dns.example"}),
                   "default-nameserver entry 'tls://dns.example:853#dns.example' must use an IP literal — a "
                   "bootstrap root cannot carry a hostname that itself needs resolving"});
  // The loop variable is not const because the spec is moved into the build; a case can be used
  // once.
  for (auto& c : cases) {
    auto r = build(std::move(c.spec));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(Bootstrap, OfflineValidationMapsHostsToThePlaceholderWithoutAQuery) {
  auto spec = spec_of({"tcp://dns.example", "udp://192.0.2.9"});
  spec.offline = true;
  auto r = build(std::move(spec));
  ASSERT_TRUE(r) << r.error().message();
  // No server is running in this test. The name gets the placeholder address with the port of its
  // scheme, while the entry given by address is left as it is.
  EXPECT_EQ((*r)->nameservers()[0]->transport().server.to_string(), "192.0.2.1:53");
  EXPECT_EQ((*r)->nameservers()[1]->transport().server.to_string(), "192.0.2.9:53");
  // Without fallback entries there is no fallback group, not an empty one.
  EXPECT_FALSE((*r)->fallback());
}

TEST_F(Bootstrap, DefaultNameserversResolveEachHostOnce) {
  // The zone has only an IPv6 address for the host, so the build also shows that AAAA alone is
  // enough.
  dns_test::UdpServer boot(io, dns_test::zone({{"ns.test", Z::of({}, {"2001:db8::53"})}}));
  const std::string def = "udp://127.0.0.1:" + std::to_string(boot.port());
  auto spec = spec_of({"tcp://ns.test:5353"}, {def.c_str()});
  // The same host a second time, in another list and with another scheme and port, so that a
  // second lookup would show in the query count.
  spec.fallback.push_back(parsed("udp://ns.test"));
  auto r = build(std::move(spec));
  ASSERT_TRUE(r) << r.error().message();
  // Only the address is shared between the two entries. This one keeps its port 5353, and the
  // fallback entry gets 53 from its scheme.
  EXPECT_EQ((*r)->nameservers()[0]->transport().server.to_string(), "[2001:db8::53]:5353");
  ASSERT_TRUE((*r)->fallback());
  EXPECT_EQ((*r)->fallback()->at(0)->transport().server.to_string(), "[2001:db8::53]:53");
  // Resolving the host separately for each entry would have taken four queries.
  EXPECT_EQ(boot.queries(), 2u) << "one host, A and AAAA once";
}

// Without default nameservers: a resolv.conf with only loopback servers
// names none, so the settings' fixed servers are asked; the warning counts
// the servers used.
TEST_F(Bootstrap, WithoutDefaultsTheSystemServersComeFirstThenTheFixedOnes) {
  dns_test::UdpServer fixed(io, dns_test::zone({{"dot.test", Z::of({"192.0.2.80"})}}));
  settings.resolv_conf = dir.write("resolv.conf", "nameserver 127.0.0.53\n");
  settings.bootstrap_servers = {{kLoopback, fixed.port()}};
  // Installed before the build, since the warning is logged while the build runs.
  Capture capture;
  auto r = build(spec_of({"tls://dot.test"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->nameservers()[0]->transport().server.to_string(), "192.0.2.80:853");
  // AAAA is asked as well, although the A record alone would do.
  EXPECT_EQ(fixed.queries(), 2u);
  // The count of 1 is the fixed server, as the loopback line in resolv.conf adds none. The text
  // names /etc/resolv.conf whatever path the settings hold.
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Warn,
                               "default-nameserver not configured; bootstrapping "
                               "'tls://dot.test:853#dot.test' via system DNS (1 server(s) "
                               "from /etc/resolv.conf or hardcoded fallback)"));
}

TEST_F(Bootstrap, AHostWithoutAddressFailsTheBuild) {
  // A server with an empty zone, so the lookup reaches a nameserver that has no address to give.
  dns_test::UdpServer boot(io, dns_test::zone({}));
  const std::string def = "udp://127.0.0.1:" + std::to_string(boot.port());
  auto r = build(spec_of({"udp://missing.test"}, {def.c_str()}));
  ASSERT_FALSE(r);
  // One unresolved host ends the whole build, and the message names the bare host without scheme
  // or port.
  EXPECT_EQ(r.error().message(),
            "cannot resolve 'missing.test' via bootstrap nameserver: no addresses returned");
}

TEST_F(Bootstrap, NoHostNamesMeansNoQueryAndNoWarning) {
  Capture capture;
  // No default nameserver is given here either, yet nothing is logged: the warning belongs to host
  // names that have to be resolved, and neither an address nor an rcode entry has one.
  auto r = build(spec_of({"udp://192.0.2.9", "rcode://refused"}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(capture.contains(koru_common::log::Level::Warn, "default-nameserver not configured"));
}

}  // namespace
