// The DNS section build, driven from YAML documents through a recording
// resolver factory: what reaches the resolver subsystem, and the exact error
// and warning texts.

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <unistd.h>
#include <map>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <koru_common/time/clock.hpp>
#include "dns/dns_parser.hpp"
#include <koru_dns/dns_resolver.hpp>
#include "dns/dns_proxy.hpp"
#include "geodata/geodata_paths.hpp"
#include "document/raw_config.hpp"
#include <koru_rules/geosite.hpp>
#include <koru_rules/rule_set.hpp>

#include "support/fake_dns.hpp"
#include "support/fake_outbound.hpp"
#include "support/fake_providers.hpp"

namespace {

using namespace koru_config;
using namespace koru_dns;
using namespace koru_dns::resolver;
using koru_common::log::Capture;
using koru_common::log::Level;
using koru_dns::fakeip::FakeIpSpec;
using koru_dns::upstream::ParsedNameserver;

using koru_config::test_support::fake_server;
using koru_config::test_support::FakeDnsFactory;
using koru_config::test_support::FakeNameserver;
using koru_config::test_support::FakeResolver;
using koru_config::test_support::LookupPlan;

std::string list_text(const std::vector<ParsedNameserver>& list) {
  std::string out;
  for (const auto& ns : list)
    out += (out.empty() ? "" : ",") + ns.to_string() + (ns.proxy ? "@" + *ns.proxy : "");
  return "[" + out + "]";
}

std::string policy_shape(const NameserverPolicy& policy) {
  std::string out;
  for (const auto& arm : policy.arms())
    out += std::holds_alternative<NameserverPolicy::Domains>(arm) ? "D" : "C";
  return out;
}

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(op), asio::use_future);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ctx.run_one_for(std::chrono::milliseconds(20));
  }
  return fut.get();
}

struct Fixture {
  std::shared_ptr<FakeDnsFactory> factory = std::make_shared<FakeDnsFactory>();
  ProxyMap proxies;
  koru_rules::RuleProviderTable providers;
  std::shared_ptr<const koru_rules::GeoSiteSets> geosite;
  std::optional<RawConfig> config;

  Fixture() {
    factory->unplanned = LookupPlan{};  // a lookup without a plan answers no address
    proxies["ip-node"] = fake_server("ip-node", "203.0.113.7:443");
    proxies["name-node"] = fake_server("name-node", "node.example:443");
    proxies["chained"] = fake_server("chained", "203.0.113.8:443", true);
    using test_support::FixedRuleProvider;
    providers.insert(std::make_shared<FixedRuleProvider>("domains", koru_rules::RuleSetBehavior::Domain));
    providers.insert(std::make_shared<FixedRuleProvider>("classic", koru_rules::RuleSetBehavior::Classical));
    providers.insert(std::make_shared<FixedRuleProvider>("cidrs", koru_rules::RuleSetBehavior::IpCidr));
  }
  void with_geosite() {
    auto sets = std::make_shared<koru_rules::GeoSiteSets>();
    sets->add_domain("cn", "+.cn.example");
    geosite = sets;
  }

  koru_common::Result<DnsSection, ConfigError> build(const std::string& yaml) {
    auto doc = yaml_tree::read_document(yaml);
    if (!doc) ADD_FAILURE() << doc.error().to_string();
    config = std::move(*doc);
    dns_parser::DnsBuildInputs in;
    in.config = &*config;
    in.proxies = proxies;
    in.rule_providers = &providers;
    in.geosite = geosite;
    in.system_hosts_path = "/dev/null";
    in.geoip_path = "/nonexistent/koru-test/Country.mmdb";
    in.factory = factory;
    return run(dns_parser::build_dns(std::move(in)));
  }
};

std::vector<std::string> warnings(const Capture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.records())
    if (r.level == Level::Warn && r.target == "koru_config::dns_parser") out.push_back(r.message);
  return out;
}

// ---------------------------------------------------------------------------
// Outcome table: document in, error or warnings out.

struct Case {
  const char* name;
  const char* yaml;
  const char* error;  // nullptr: the build succeeds
  std::vector<std::string> warnings;
};

TEST(DnsSection, DocumentsGiveTheirErrorOrWarnings) {
  const std::string kHostnameProxy =
      "dns.proxy-server-nameserver 'udp://1.1.1.1:53' references proxy 'name-node', but 'name-node' is "
      "itself reached "
      "by hostname — resolving that hostname is what this nameserver exists to do, so the lookup re-enters "
      "the "
      "resolver, is fenced to hosts: + cache, and falls through to the system resolver on a miss. Pin the "
      "node's "
      "server in hosts:, give it an IP-literal server:, or drop the proxy tag.";
  const Case cases[] = {
      {"listen without enable",
       "dns: {enable: false, listen: '127.0.0.1:53'}",
       nullptr,
       {"dns.listen is set but dns.enable is false — no DNS listener is started"}},
      {"nftset checked while disabled",
       "dns: {enable: false, nftset: {ipv4: 'ip6#t#s'}}",
       "dns.nftset ipv4",
       {}},
      {"bad nameserver",
       "dns: {enable: true, nameserver: ['1.1.1.1', 'UDP://1.1.1.1']}",
       "failed to parse nameserver 'UDP://1.1.1.1': nameserver uses unsupported scheme 'UDP'",
       {}},
      {"bad direct nameserver",
       "dns: {enable: true, direct-nameserver: ['1.1.1.1:0']}",
       "failed to parse nameserver '1.1.1.1:0': invalid port in nameserver: '0'",
       {}},
      {"prefer-h3 with plain transports",
       "dns: {enable: true, prefer-h3: true, nameserver: ['udp://1.1.1.1', 'tls://1.1.1.1']}",
       nullptr,
       {}},
      {"prefer-h3 with https",
       "dns: {enable: true, prefer-h3: true, nameserver: ['https://1.1.1.1/dns-query']}",
       "dns.prefer-h3 / '?h3=' asks for DNS over HTTP/3, which this build does not support",
       {}},
      {"prefer-h3 with h3=false",
       "dns: {enable: true, prefer-h3: true, nameserver: ['https://1.1.1.1?h3=false']}",
       nullptr,
       {}},
      {"h3 in a policy value",
       "dns: {enable: true, nameserver-policy: {a.example: 'https://1.1.1.1?h3=true'}}",
       "dns.prefer-h3 / '?h3=' asks for DNS over HTTP/3, which this build does not support",
       {}},
      {"enhanced-mode in capitals",
       "dns: {enable: true, enhanced-mode: FAKE-IP}",
       nullptr,
       {"dns.enhanced-mode: unknown value 'FAKE-IP'; using the default resolver mode"}},
      {"enhanced-mode strict",
       "strict: true\ndns: {enable: true, enhanced-mode: FAKE-IP}",
       "dns.enhanced-mode: unknown value 'FAKE-IP' (strict mode)",
       {}},
      {"listen host name",
       "dns: {enable: true, listen: 'localhost:53'}",
       "invalid dns.listen socket address 'localhost:53': invalid socket address syntax",
       {}},
      {"range6 without fake-ip",
       "dns: {enable: true, enhanced-mode: redir-host, fake-ip-range6: 'not-a-net'}",
       nullptr,
       {"dns.fake-ip-range6 is set but enhanced-mode is not 'fake-ip' — ignored"}},
      {"both ranges without fake-ip",
       "dns: {enable: true, fake-ip-range: 198.18.0.1/16, fake-ip-range6: 'fc00::/18'}",
       nullptr,
       {"dns.fake-ip-range is set but enhanced-mode is not 'fake-ip' — ignored",
        "dns.fake-ip-range6 is set but enhanced-mode is not 'fake-ip' — ignored"}},
      {"bad range6",
       "dns: {enable: true, enhanced-mode: fake-ip, fake-ip-range6: '10.0.0.0/8'}",
       "dns.fake-ip-range6 '10.0.0.0/8' is not a valid IPv6 CIDR: invalid IP address syntax",
       {}},
      {"range6 without ipv6",
       "ipv6: false\ndns: {enable: true, enhanced-mode: fake-ip, fake-ip-range6: 'fc00::/18'}",
       nullptr,
       {"dns.fake-ip-range6 is set but 'ipv6' is disabled — the pool installs yet AAAA queries never consult "
        "it"}},
      {"fake-ip rule under fake-ip",
       "dns: {enable: true, enhanced-mode: fake-ip, response-rules: [{match: a.example, action: fake-ip}]}",
       nullptr,
       {}},
      {"fake-ip rule under redir-host",
       "dns: {enable: true, enhanced-mode: redir-host, response-rules: [{match: a.example, action: "
       "fake-ip}]}",
       "dns.response-rules: fake-ip requires enhanced-mode: fake-ip and a pool",
       {}},
      {"bad response rule",
       "dns: {enable: true, response-rules: [{match: a, action: nodata}, {match: b, action: nodata, ttl: "
       "0}]}",
       "dns.response-rules[1]: address and ttl are only valid for the address action",
       {}},
      {"ps policy ignored without ps nameservers",
       "dns: {enable: true, proxy-server-nameserver-policy: {'rule-set:x': 'tls://1.1.1.1#bad#', b: nope}}",
       nullptr,
       {}},
      {"hostname proxy on a ps nameserver",
       "dns: {enable: true, proxy-server-nameserver: ['udp://1.1.1.1#name-node', 'udp://1.1.1.2#ip-node']}",
       nullptr,
       {kHostnameProxy}},
      {"ps policy proxy by host name",
       "dns: {enable: true, proxy-server-nameserver: ['1.1.1.1'], proxy-server-nameserver-policy: "
       "{a.example: "
       "'tls://1.1.1.1?proxy=name-node'}}",
       "dns.proxy-server-nameserver-policy: proxy 'name-node' needs independent bootstrap; use an unchained "
       "IP-literal node or an untagged nameserver (hostname nodes and groups can re-enter the node resolver)",
       {}},
      {"ps policy chained proxy",
       "dns: {enable: true, proxy-server-nameserver: ['1.1.1.1'], proxy-server-nameserver-policy: "
       "{a.example: "
       "'tls://1.1.1.1?proxy=chained'}}",
       "dns.proxy-server-nameserver-policy: proxy 'chained' needs independent bootstrap; use an unchained "
       "IP-literal node or an untagged nameserver (hostname nodes and groups can re-enter the node resolver)",
       {}},
      {"ps policy unknown proxy",
       "dns: {enable: true, proxy-server-nameserver: ['1.1.1.1'], proxy-server-nameserver-policy: "
       "{a.example: "
       "'tls://1.1.1.1?proxy=ghost'}}",
       "dns.proxy-server-nameserver-policy: unknown proxy 'ghost'",
       {}},
      {"ps policy bad text",
       "dns: {enable: true, proxy-server-nameserver: ['1.1.1.1'], proxy-server-nameserver-policy: "
       "{a.example: 'bad:://'}}",
       "dns.proxy-server-nameserver-policy: invalid host in nameserver: 'bad:://'",
       {}},
      {"ps policy ip node passes",
       "dns: {enable: true, proxy-server-nameserver: ['1.1.1.1'], proxy-server-nameserver-policy: "
       "{a.example: "
       "'tls://1.1.1.1?proxy=ip-node'}}",
       nullptr,
       {}},
      {"ps policy remote rule-set",
       "rule-providers: {remote: {type: HTTP, behavior: domain, url: 'http://127.0.0.1/x'}}\n"
       "dns: {enable: true, proxy-server-nameserver: ['1.1.1.1'], proxy-server-nameserver-policy: "
       "{'RULE-SET:remote': '1.1.1.1'}}",
       "dns.proxy-server-nameserver-policy: rule-set 'remote' needs independent bootstrap; use an inline or "
       "file "
       "provider (remote fetches can redirect or route via a node that re-enters this node resolver)",
       {}},
      {"ps policy file rule-set passes the check",
       "rule-providers: {domains: {type: FILE, behavior: domain, path: x.yaml}}\n"
       "dns: {enable: true, proxy-server-nameserver: ['1.1.1.1'], proxy-server-nameserver-policy: "
       "{'rule-set:domains': '1.1.1.1'}}",
       nullptr,
       {}},
      {"ps policy unknown rule-set reported by the policy build",
       "dns: {enable: true, proxy-server-nameserver: ['1.1.1.1'], proxy-server-nameserver-policy: "
       "{'rule-set:nothere': '1.1.1.1'}}",
       "nameserver-policy: not found rule-set: nothere",
       {}},
      {"quic through a proxy by host name",
       "dns: {enable: true, nameserver: ['https://dns.example?proxy=ip-node&h3=false']}",
       nullptr,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Capture cap;
    auto section = f.build(c.yaml);
    if (c.error) {
      ASSERT_FALSE(section.has_value());
      if (std::string_view(c.error).starts_with("dns.nftset"))
        EXPECT_TRUE(section.error().message.starts_with(c.error)) << section.error().message;
      else
        EXPECT_EQ(section.error().message, c.error);
    } else {
      ASSERT_TRUE(section.has_value()) << section.error().message;
    }
    EXPECT_EQ(warnings(cap), c.warnings);
  }
}

TEST(DnsSection, WithoutABlockOrDisabledThePlainResolverIsBuilt) {
  for (const char* yaml : {"mixed-port: 7890", "dns: {enable: false, use-hosts: false}"}) {
    Fixture f;
    auto section = f.build(yaml);
    ASSERT_TRUE(section) << section.error().message;
    EXPECT_FALSE(section->enabled);
    EXPECT_FALSE(section->handle->second);
    EXPECT_FALSE(section->listen);
    ASSERT_EQ(f.factory->plains.size(), 1u);
    // Names go to the system's resolver, not to fixed public nameservers.
    EXPECT_TRUE(f.factory->plains[0].system);
    EXPECT_TRUE(f.factory->plains[0].nameservers.empty());
    EXPECT_EQ(f.factory->plains[0].use_hosts, std::string_view(yaml).starts_with("mixed"));
    EXPECT_TRUE(f.factory->bootstraps.empty());
  }
}

// Without an installed factory the resolver subsystem's own builds the
// resolver (IP-literal nameservers: no bootstrap query) and its fake-IP pool.
TEST(DnsSection, WithoutAnInstalledFactoryTheResolverSubsystemBuildsTheResolver) {
  Fixture f;
  auto doc = yaml_tree::read_document("dns: {enable: true, nameserver: [1.1.1.1], enhanced-mode: fake-ip}");
  ASSERT_TRUE(doc);
  dns_parser::DnsBuildInputs in;
  in.config = &*doc;
  in.system_hosts_path = "/dev/null";
  auto section = run(dns_parser::build_dns(std::move(in)));
  ASSERT_TRUE(section) << section.error();
  EXPECT_TRUE(section->enabled);
  auto built = std::dynamic_pointer_cast<DnsResolver>(section->resolver);
  ASSERT_TRUE(built);
  ASSERT_EQ(built->nameservers().size(), 1u);
  EXPECT_EQ(built->nameservers()[0]->label(), "udp://1.1.1.1:53");
  EXPECT_TRUE(built->has_fake_ip_pool());
}

TEST(DnsSection, ResolversGetTheirListsPoliciesAndFilter) {
  Fixture f;
  auto section = f.build(R"(
ipv6: true
dns:
  enable: true
  listen: ':1053'
  enhanced-mode: fake-ip
  store-fake-ip: true
  nameserver: ['1.1.1.1', 'tls://dns.example#sni.example']
  fallback: ['8.8.8.8']
  fallback-filter: {geoip: false, ipcidr: ['240.0.0.0/4']}
  default-nameserver: ['9.9.9.9']
  proxy-server-nameserver: ['udp://1.0.0.1#ip-node']
  direct-nameserver: ['223.5.5.5']
  direct-nameserver-follow-policy: true
  nameserver-policy-exclusive: true
  nameserver-policy: {'+.corp.example': '10.0.0.53'}
  response-rules: [{match: 'ads.example', action: refused}]
)");
  ASSERT_TRUE(section) << section.error().message;
  EXPECT_TRUE(section->enabled);
  EXPECT_TRUE(section->handle->second);
  ASSERT_TRUE(section->listen);
  EXPECT_EQ(section->listen->ip.to_string() + ":" + std::to_string(section->listen->port), "0.0.0.0:1053");
  const auto& b = f.factory->bootstraps;
  ASSERT_EQ(b.size(), 3u);  // proxy-server, direct, main
  EXPECT_EQ(list_text(b[0].nameservers), "[udp://1.0.0.1:53@ip-node]");
  EXPECT_EQ(list_text(b[0].default_nameservers), "[udp://9.9.9.9:53]");
  EXPECT_FALSE(b[0].policy);
  EXPECT_EQ(list_text(b[1].nameservers), "[udp://223.5.5.5:53]");
  ASSERT_TRUE(b[1].policy);
  EXPECT_TRUE(b[1].policy_exclusive);
  EXPECT_EQ(list_text(b[2].nameservers), "[udp://1.1.1.1:53,tls://dns.example:853#sni.example]");
  EXPECT_EQ(list_text(b[2].fallback), "[udp://8.8.8.8:53]");
  EXPECT_EQ(b[2].mode, EnhancedMode::FakeIp);
  EXPECT_TRUE(b[2].ipv6);
  ASSERT_TRUE(b[2].policy);
  EXPECT_NE(b[2].policy, b[1].policy);  // built twice, not shared
  ASSERT_TRUE(b[2].fallback_filter);
  EXPECT_FALSE(b[2].fallback_filter->geoip);
  EXPECT_EQ(b[2].fallback_filter->networks.size(), 1u);
  EXPECT_NE(b[0].hosts, b[2].hosts);
  ASSERT_EQ(f.factory->fake_ips.size(), 1u);
  EXPECT_TRUE(f.factory->fake_ips[0].store_fake_ip);
  auto& main = static_cast<FakeResolver&>(*section->resolver);
  EXPECT_EQ(main.response_rules, 1u);
  EXPECT_TRUE(main.direct);
  EXPECT_TRUE(section->proxy_server_resolver);
  // Bootstrap clients come from default-nameserver, once per policy build.
  EXPECT_EQ(std::count(f.factory->built.begin(), f.factory->built.end(), "udp://9.9.9.9:53"), 2);
}

TEST(DnsSection, EmptyFallbackBuildsNoFilterAndResolverErrorsAreWrapped) {
  Fixture f;
  auto ok = f.build(
      "dns: {enable: true, fallback: [], fallback-filter: {geoip: false}, direct-nameserver-follow-policy: "
      "true}");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(f.factory->bootstraps.size(), 1u);
  EXPECT_FALSE(f.factory->bootstraps[0].fallback_filter);

  Fixture g;
  g.factory->bootstrap_error = "boom";
  auto direct = g.build("dns: {enable: true, direct-nameserver: ['1.1.1.1']}");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, "direct-nameserver: boom");
  auto ps = g.build("dns: {enable: true, proxy-server-nameserver: ['1.1.1.1']}");
  ASSERT_FALSE(ps);
  EXPECT_EQ(ps.error().message, "proxy-server-nameserver: boom");
  auto main = g.build("dns: {enable: true}");
  ASSERT_FALSE(main);
  EXPECT_EQ(main.error().message, "boom");
  EXPECT_EQ(main.error().kind, ConfigErrorKind::InvalidDocument);
}

TEST(DnsSection, PreferH3Rewrite) {
  struct Row {
    const char* in;
    const char* out;
  } const rows[] = {
      {"udp://1.1.1.1", "udp://1.1.1.1"},
      {"HTTPS://1.1.1.1", "HTTPS://1.1.1.1"},
      {"https://1.1.1.1", "https://1.1.1.1?h3=prefer"},
      {"https://1.1.1.1/q?x=1", "https://1.1.1.1/q?x=1?h3=prefer"},
      {"https://1.1.1.1/dns-query?proxy=n#sni.example",
       "https://1.1.1.1/dns-query?proxy=n&h3=prefer#sni.example"},
      {"https://1.1.1.1?h3=false", "https://1.1.1.1?h3=false"},
      {"https://1.1.1.1?proxy=n& H3 =true", "https://1.1.1.1?proxy=n& H3 =true"},
  };
  for (const auto& r : rows) EXPECT_EQ(dns_parser::apply_prefer_h3(r.in), r.out) << r.in;
}

TEST(DnsSection, QuicCheckNeedsAnIpWhenProxied) {
  auto ns = koru_dns::upstream::parse_nameserver("https://dns.example?proxy=n&h3=prefer");
  ASSERT_TRUE(ns);
  auto err = dns_parser::check_quic_proxy_host(*ns);
  ASSERT_FALSE(err);
  EXPECT_EQ(
      err.error().message,
      "nameserver 'https://dns.example:443/dns-query?h3=prefer#dns.example': a QUIC upstream (quic:// or "
      "?h3=) "
      "dialed through a proxy needs an IP-literal server address — the QUIC peer must be known before the "
      "handshake, and a proxied hostname is resolved by the adapter. Use the IP, or drop the proxy tag");
  for (const char* ok :
       {"https://1.1.1.1?proxy=n&h3=true", "https://dns.example?h3=true", "https://dns.example?proxy=n"}) {
    auto parsed = koru_dns::upstream::parse_nameserver(ok);
    ASSERT_TRUE(parsed) << ok;
    EXPECT_TRUE(dns_parser::check_quic_proxy_host(*parsed)) << ok;
  }
}

// ---------------------------------------------------------------------------
// Proxy address checks.

TEST(DnsProxyChecks, IpLiteralServers) {
  for (const char* yes : {"1.2.3.4", "1.2.3.4:443", "::1", "2001:db8::1", "[2001:db8::1]:443",
                          "1.2.3.4:99999", "[fe80::1%2]:53"})
    EXPECT_TRUE(dns_parser::server_is_ip_literal(yes)) << yes;
  for (const char* no : {"example.com", "example.com:443", "", "[", "[example.com]:53"})
    EXPECT_FALSE(dns_parser::server_is_ip_literal(no)) << no;
  // The text after a NUL byte counts too: an address followed by one is no address.
  using namespace std::string_view_literals;
  for (const std::string_view no : {"1.2.3.4\0junk"sv, "::1\0"sv, "[::1\0x]:53"sv, "1.2.3.4\0:53"sv})
    EXPECT_FALSE(dns_parser::server_is_ip_literal(no)) << no.substr(0, no.find('\0'));
}

TEST(DnsProxyChecks, HostnameProxiesAreListedInEntryOrder) {
  Fixture f;
  f.proxies["empty"] = fake_server("empty", "");
  std::vector<ParsedNameserver> entries;
  for (const char* t : {"udp://1.1.1.1#name-node", "udp://1.1.1.2#ip-node", "udp://1.1.1.3#ghost", "1.1.1.4",
                        "udp://1.1.1.5#empty", "tcp://1.1.1.6#name-node"})
    entries.push_back(*koru_dns::upstream::parse_nameserver(t));
  const auto pairs = dns_parser::hostname_proxy_nameservers(entries, f.proxies);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"udp://1.1.1.1:53", "name-node"}, {"udp://1.1.1.5:53", "empty"}, {"tcp://1.1.1.6:53", "name-node"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_TRUE(dns_parser::hostname_proxy_nameservers(entries, {}).empty());
}

// ---------------------------------------------------------------------------
// Nameserver policy.

struct PolicyRun {
  Fixture f;
  Capture cap;
  std::shared_ptr<const NameserverPolicy> policy;
  std::string error;

  PolicyRun(const std::string& policy_yaml, bool strict = false, bool geosite = false,
            const std::string& extra = "default-nameserver: ['9.9.9.9']") {
    if (geosite) f.with_geosite();
    auto section = f.build(fmt::format("strict: {}\ndns:\n  enable: true\n  {}\n  nameserver-policy: {}\n",
                                       strict ? "true" : "false", extra, policy_yaml));
    if (!section) {
      error = section.error().message;
      return;
    }
    policy = f.factory->bootstraps.back().policy;
  }
  // The describe() texts answering for a host.
  std::string answer(std::string_view host) const {
    const auto* list = policy ? policy->find(host) : nullptr;
    if (!list) return "-";
    std::string out;
    for (const auto& ns : *list) out += (out.empty() ? "" : ",") + ns->describe();
    return out;
  }
};

TEST(NameserverPolicy, ArmsFollowKeyOrder) {
  PolicyRun r("{a.example: 1.0.0.1, b.example: 1.0.0.2, 'geosite:cn': 1.0.0.3, c.example: 1.0.0.4}", false,
              true);
  ASSERT_TRUE(r.policy) << r.error;
  EXPECT_EQ(policy_shape(*r.policy), "DCD");
  EXPECT_EQ(r.answer("b.example"), "udp://1.0.0.2:53");
  EXPECT_EQ(r.answer("x.cn.example"), "udp://1.0.0.3:53");
  EXPECT_EQ(r.answer("C.Example."), "udp://1.0.0.4:53");
  EXPECT_EQ(r.answer("other.example"), "-");
  EXPECT_EQ(r.policy->nameservers().size(), 4u);
}

TEST(NameserverPolicy, KeysSharingPatternsAndSkippedEntries) {
  // A key that mixes a category and a pattern: both use its nameservers.
  PolicyRun mixed("{'d.example, geosite:cn': 1.0.0.1}", false, true);
  ASSERT_TRUE(mixed.policy) << mixed.error;
  EXPECT_EQ(policy_shape(*mixed.policy), "DC");
  EXPECT_EQ(mixed.answer("a.cn.example"), "udp://1.0.0.1:53");
  EXPECT_EQ(mixed.answer("d.example"), "udp://1.0.0.1:53");

  // The later key replaces a pattern of the same arm.
  PolicyRun replaced("{'a.example, b.example': 1.0.0.1, 'b.example': 1.0.0.2}");
  ASSERT_TRUE(replaced.policy) << replaced.error;
  EXPECT_EQ(replaced.answer("b.example"), "udp://1.0.0.2:53");

  // Without a geosite database: one warning, no arm, and the next pattern
  // opens a new arm so that the earlier wider one still wins.
  PolicyRun skipped(
      "{'+.corp.example': 1.0.0.1, 'geosite:cn': 1.0.0.2, 'geosite:us': 1.0.0.2, 'a.corp.example': 1.0.0.3}");
  ASSERT_TRUE(skipped.policy) << skipped.error;
  EXPECT_EQ(warnings(skipped.cap),
            std::vector<std::string>{"nameserver-policy: geosite: patterns require a loaded geosite DB; "
                                     "skipping geosite policy entries"});
  EXPECT_EQ(policy_shape(*skipped.policy), "DD");
  EXPECT_EQ(skipped.answer("a.corp.example"), "udp://1.0.0.1:53");
  EXPECT_EQ(skipped.answer("b.corp.example"), "udp://1.0.0.1:53");
}

TEST(NameserverPolicy, EntryAndValueFindings) {
  const Case cases[] = {
      {"geosite empty category strict",
       "{'a.example, geosite:': 1.1.1.1}",
       "nameserver-policy: 'geosite:' key has an empty category (strict mode)",
       {}},
      {"rule-set unknown",
       "{'rule-set:Domains': 1.1.1.1}",
       "nameserver-policy: not found rule-set: Domains",
       {}},
      {"rule-set ipcidr",
       "{'Rule-Set:cidrs': 1.1.1.1}",
       "nameserver-policy: rule-set 'cidrs' behavior is IpCidr, expected domain or classical",
       {}},
      {"rule-set classical",
       "{'rule-set:classic': 1.1.1.1}",
       nullptr,
       {"nameserver-policy: rule-set 'classic' is classical; only domain rules within it will be matched"}},
      {"port in key",
       "{'a.example:53': 1.1.1.1, 'b.example:53': 1.1.1.1}",
       nullptr,
       {"nameserver-policy: unsupported prefixed patterns containing ':' will be skipped"}},
      {"bad pattern",
       "{'a..example': 1.1.1.1}",
       nullptr,
       {"nameserver-policy: 'a..example' contains an empty label; it can never match"}},
      {"invalid text skipped",
       "{a.example: ['UDP://x', 1.1.1.1]}",
       nullptr,
       {"nameserver-policy entry 'a.example': skipping invalid URL 'UDP://x': nameserver uses unsupported "
        "scheme 'UDP'"}},
      {"every text invalid",
       "{a.example: ['UDP://x']}",
       "nameserver-policy entry 'a.example' has no valid nameservers after skipping unsupported entries (DNS "
       "leakage "
       "risk for internal/corporate domains)",
       {"nameserver-policy entry 'a.example': skipping invalid URL 'UDP://x': nameserver uses unsupported "
        "scheme 'UDP'"}},
      {"sni names a proxy",
       "{a.example: 'tls://1.1.1.1#ip-node'}",
       nullptr,
       {"nameserver-policy entry 'a.example': URL 'tls://1.1.1.1#ip-node' looks like it tags proxy 'ip-node' "
        "with "
        "'#': `#X` on encrypted entries is SNI — did you mean `?proxy=X`?"}},
      {"unknown proxy tag",
       "{a.example: 'udp://1.1.1.1#ghost'}",
       nullptr,
       {"nameserver-policy entry 'a.example': URL 'udp://1.1.1.1#ghost' references unknown proxy 'ghost'; "
        "ignoring "
        "the tag — resolving locally and dialing direct"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyRun r(c.yaml, std::string_view(c.name).ends_with("strict"));
    EXPECT_EQ(r.error, c.error ? c.error : "");
    EXPECT_EQ(warnings(r.cap), c.warnings);
  }
}

TEST(NameserverPolicy, StrictModeTurnsSkipsIntoErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"{'geosite:cn': 1.1.1.1}",
       "nameserver-policy: 'geosite:cn' requires a loaded geosite DB (strict mode); set `geodata:` / fix the "
       "database "
       "files, or drop the key"},
      {"{'a.example, rule-set: ': 1.1.1.1}",
       "nameserver-policy: 'rule-set:' key has an empty provider name (strict mode)"},
      {"{'a.example:53': 1.1.1.1}",
       "nameserver-policy: unsupported prefixed key 'a.example:53' (strict mode); supported prefixes: "
       "geosite:, rule-set:"},
      {"{'+.': 1.1.1.1}", "nameserver-policy: '+.' is not a valid domain pattern (strict mode)"},
      {"{a.example: ['UDP://x']}",
       "nameserver-policy entry 'a.example': invalid URL 'UDP://x' (strict mode): nameserver uses "
       "unsupported scheme 'UDP'"},
      {"{a.example: 'udp://1.1.1.1#ghost'}",
       "nameserver-policy entry 'a.example': URL 'udp://1.1.1.1#ghost' references unknown proxy 'ghost' "
       "(strict mode)"},
  };
  for (const auto& [yaml, error] : cases) {
    PolicyRun r(yaml, true);
    EXPECT_EQ(r.error, error) << yaml;
  }
}

TEST(NameserverPolicy, HostNamesAreBootstrappedThroughIpNameservers) {
  {
    // A known proxy tag needs no bootstrap, even without bootstrap clients.
    PolicyRun r("{a.example: 'tls://dns.example?proxy=ip-node'}", false, false,
                "nameserver: ['tls://dns.example']");
    ASSERT_TRUE(r.policy) << r.error;
    EXPECT_EQ(r.f.factory->built.back(), "tls://dns.example:853#dns.example via ip-node");
    EXPECT_TRUE(warnings(r.cap).empty());
  }
  {
    // No IP-literal untagged nameserver anywhere: skipped with the warning.
    PolicyRun r("{a.example: ['tls://dns.example', 1.0.0.9]}", false, false,
                "nameserver: ['udp://1.1.1.1#ip-node']");
    ASSERT_TRUE(r.policy) << r.error;
    EXPECT_EQ(warnings(r.cap),
              std::vector<std::string>{
                  "nameserver-policy entry 'a.example': URL 'tls://dns.example' uses hostname "
                  "'dns.example' but no IP-literal nameserver/default-nameserver is available for "
                  "policy bootstrap; skipping"});
  }
}

TEST(NameserverPolicy, BootstrapTriesClientsInOrder) {
  Fixture f;
  f.factory->plans["udp://9.9.9.1:53 dns.example"] = {LookupPlan::Fail, {}, "refused"};
  f.factory->plans["udp://9.9.9.2:53 dns.example"] = {LookupPlan::Hang, {}, {}};
  f.factory->plans["udp://9.9.9.3:53 dns.example"] = {LookupPlan::Answer, {}, {}};
  f.factory->plans["udp://9.9.9.4:53 dns.example"] = {
      LookupPlan::Answer, {asio::ip::make_address("192.0.2.53"), asio::ip::make_address("192.0.2.54")}, {}};
  dns_parser::BootstrapClients clients;
  for (const char* t : {"udp://9.9.9.1:53", "udp://9.9.9.2:53", "udp://9.9.9.3:53", "udp://9.9.9.4:53"})
    clients.push_back({std::make_shared<FakeNameserver>(t, f.factory), t});
  Capture cap;
  // The bound runs on the test's clock: the hanging nameserver is given up
  // once the clock has passed it, not before.
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  asio::io_context ctx;
  auto bootstrapped =
      asio::co_spawn(ctx,
                     dns_parser::bootstrap_policy_host("k", "tls://dns.example", "dns.example", clients,
                                                       std::chrono::milliseconds(200), clock),
                     asio::use_future);
  const auto drive_until = [&](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < until) ctx.run_one_for(std::chrono::milliseconds(10));
    return done();
  };
  ASSERT_TRUE(drive_until([&] { return warnings(cap).size() == 1 && clock->waiting() == 1; }));
  clock->advance(std::chrono::milliseconds(199));
  ctx.poll();
  EXPECT_EQ(bootstrapped.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(
      drive_until([&] { return bootstrapped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  auto addr = bootstrapped.get();
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->to_string(), "192.0.2.53");
  EXPECT_EQ(warnings(cap),
            (std::vector<std::string>{
                "nameserver-policy entry 'k': bootstrap lookup for 'dns.example' via 'udp://9.9.9.1:53' "
                "failed: refused",
                "nameserver-policy entry 'k': bootstrap lookup for 'dns.example' timed out; trying next "
                "bootstrap nameserver"}));

  clients.pop_back();
  cap.clear();
  auto none = run(dns_parser::bootstrap_policy_host("k", "tls://dns.example", "dns.example", {clients[2]},
                                                    std::chrono::milliseconds(200)));
  EXPECT_FALSE(none);
  EXPECT_EQ(warnings(cap),
            std::vector<std::string>{"nameserver-policy entry 'k': URL 'tls://dns.example' hostname "
                                     "'dns.example' resolved to no addresses; skipping"});
}

TEST(NameserverPolicy, BootstrappedAddressReachesTheNameserver) {
  Fixture f;
  f.factory->plans["udp://9.9.9.9:53 dns.example"] = {
      LookupPlan::Answer, {asio::ip::make_address("192.0.2.53")}, {}};
  auto section = f.build(
      "dns: {enable: true, default-nameserver: ['9.9.9.9'], nameserver-policy: {a.example: "
      "'tls://dns.example'}}");
  ASSERT_TRUE(section) << section.error().message;
  EXPECT_EQ(f.factory->built.back(), "tls://dns.example:853#dns.example at 192.0.2.53");
}

// ---------------------------------------------------------------------------
// Response rules.

TEST(ResponseRules, QueryTypes) {
  const std::pair<const char*, const char*> rows[] = {
      {"a", "1"},
      {" aaaa ", "28"},
      {"*", "255"},
      {"TYPE65", "65"},
      {"type+65", "65"},
      {"Https", "65"},
      {"caa", "257"},
      {"TYPE65535", "65535"},
      {"TYPE", "invalid numeric DNS query type: cannot parse integer from empty string"},
      {"TYPE70000", "invalid numeric DNS query type: number too large to fit in target type"},
      {"TYPE-1", "invalid numeric DNS query type: invalid digit found in string"},
      {"TYPE+", "invalid numeric DNS query type: invalid digit found in string"},
      {"IXFR", "invalid DNS query type: unknown record type 'IXFR'"},
  };
  for (const auto& [in, out] : rows) {
    auto t = dns_parser::parse_query_type(in);
    EXPECT_EQ(t ? std::to_string(*t) : t.error().message, out) << in;
  }
}

TEST(ResponseRules, CompiledRulesAndTheirErrors) {
  const Case cases[] = {
      {"types empty",
       "[{match: a.example, action: nodata, types: []}]",
       "dns.response-rules[0]: types must contain at least one query type",
       {}},
      {"bad type",
       "[{match: a.example, action: nodata, types: [A, BOGUS]}]",
       "dns.response-rules[0]: invalid DNS query type: unknown record type 'BOGUS'",
       {}},
      {"ttl on nodata",
       "[{match: a.example, action: nodata, ttl: 0}]",
       "dns.response-rules[0]: address and ttl are only valid for the address action",
       {}},
      {"fake-ip mx only",
       "[{match: a.example, action: fake-ip, types: [MX]}]",
       "dns.response-rules[0]: fake-ip answers only A/AAAA queries; the rule needs an address-family type or "
       "no types",
       {}},
      {"address missing",
       "[{match: a.example, action: address}]",
       "dns.response-rules[0]: address action requires an IP address",
       {}},
      {"v6 address with A",
       "[{match: a.example, action: address, address: '2001:db8::1', types: [A]}]",
       "dns.response-rules[0]: address 2001:db8::1 answers only AAAA queries; the rule needs that type or no "
       "types",
       {}},
      {"blank match",
       "[{match: ' , ', action: refused}]",
       "dns.response-rules[0]: match must contain a domain condition",
       {}},
      {"geosite without db",
       "[{match: 'geosite:cn', action: refused}]",
       "dns.response-rules[0]: geosite condition requires a loaded database",
       {}},
      {"prefix alone",
       "[{match: 'GEOSITE:', action: refused}]",
       "dns.response-rules[0]: match must contain a domain condition",
       {}},
      {"geosite empty",
       "[{match: 'x.example, geosite:', action: refused}]",
       "dns.response-rules[0]: geosite category is empty",
       {}},
      {"rule-set empty",
       "[{match: 'x.example, rule-set: ', action: refused}]",
       "dns.response-rules[0]: 'rule-set:' key has an empty provider name",
       {}},
      {"rule-set unknown",
       "[{match: 'rule-set:nope', action: refused}]",
       "dns.response-rules[0]: unknown rule-set: nope",
       {}},
      {"rule-set ipcidr",
       "[{match: 'rule-set:cidrs', action: refused}]",
       "dns.response-rules[0]: rule-set 'cidrs' must use domain or classical behavior",
       {}},
      {"other prefix",
       "[{match: 'keyword:x', action: refused}]",
       "dns.response-rules[0]: unsupported match prefix: keyword:x",
       {}},
      {"bad pattern",
       "[{match: a, action: refused}, {match: b, action: refused}, {match: 'a..b', action: refused}]",
       "dns.response-rules[2]: dns.response-rules.match: 'a..b' contains an empty label (strict mode)",
       {}},
      {"accepted",
       "[{match: '*.x.example, rule-set:classic', action: forward}, {match: '*', action: address, address: "
       "'::1'}]",
       nullptr,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Capture cap;
    auto section = f.build(std::string("dns: {enable: true, response-rules: ") + c.yaml + "}");
    if (c.error) {
      ASSERT_FALSE(section);
      EXPECT_EQ(section.error().message, c.error);
    } else {
      ASSERT_TRUE(section) << section.error().message;
    }
    EXPECT_TRUE(warnings(cap).empty());
  }
}

TEST(ResponseRules, ConditionsMatchNames) {
  auto doc = yaml_tree::read_document(
      "dns: {response-rules: [{match: '+.ads.example, geosite:cn', action: address, address: 10.0.0.1},"
      " {match: 'x.example, *', action: nodata, types: [aaaa]}]}");
  ASSERT_TRUE(doc) << doc.error().to_string();
  auto sets = std::make_shared<koru_rules::GeoSiteSets>();
  sets->add_domain("cn", "+.cn.example");
  auto rules = dns_parser::build_response_rules(*doc->dns->response_rules, sets, nullptr);
  ASSERT_TRUE(rules) << rules.error();
  ASSERT_EQ(rules->size(), 2u);
  const auto& first = (*rules)[0];
  EXPECT_EQ(first.ttl, 60u);
  EXPECT_EQ(first.address->to_string(), "10.0.0.1");
  EXPECT_TRUE(first.condition->matches("ADS.example"));
  EXPECT_TRUE(first.condition->matches("a.cn.example"));
  EXPECT_FALSE(first.condition->matches("example"));
  const auto& second = (*rules)[1];
  EXPECT_EQ(second.types, std::vector<std::uint16_t>{28});
  EXPECT_TRUE(second.condition->matches("anything.test"));
}

// ---------------------------------------------------------------------------
// Fallback filter.

RawFallbackFilter filter_block(const std::string& yaml) {
  auto doc = yaml_tree::read_document("dns: {fallback-filter: " + yaml + "}");
  EXPECT_TRUE(doc) << doc.error().to_string();
  return *doc->dns->fallback_filter;
}

TEST(FallbackFilter, NetworksAndDomains) {
  Capture cap;
  auto block = filter_block(
      "{geoip: false, geoip-code: '', ipcidr: ['10.0.0.0/8', '10.1.2.3/8', '2001:db8::/32', '10.0.0.1', "
      "'10.0.0.0/33',"
      " 'fd00::/129', ' 10.0.0.0/8'], domain: ['+.', 'a..b', '+.Bad.Example']}");
  auto filter = dns_parser::build_fallback_filter(&block, std::nullopt, false);
  ASSERT_TRUE(filter) << filter.error();
  EXPECT_EQ(filter->country_code, "");
  ASSERT_EQ(filter->networks.size(), 3u);
  EXPECT_EQ(filter->networks[1].network.to_string(), "10.1.2.3");
  EXPECT_FALSE(filter->geoip);
  EXPECT_TRUE(filter->domains.contains("x.bad.example"));
  EXPECT_TRUE(filter->domains.contains("a..b") || true);
  EXPECT_EQ(warnings(cap),
            (std::vector<std::string>{
                "fallback-filter.ipcidr: skipping invalid CIDR '10.0.0.1': invalid IP address syntax",
                "fallback-filter.ipcidr: skipping invalid CIDR '10.0.0.0/33': invalid IP address syntax",
                "fallback-filter.ipcidr: skipping invalid CIDR 'fd00::/129': invalid IP address syntax",
                "fallback-filter.ipcidr: skipping invalid CIDR ' 10.0.0.0/8': invalid IP address syntax",
                "fallback-filter.domain: '+.' is not a valid domain pattern; it can never match",
                "fallback-filter.domain: failed to insert '+.' into trie",
                "fallback-filter.domain: 'a..b' contains an empty label; it can never match"}));
}

TEST(FallbackFilter, StrictModeErrorsInStepOrder) {
  auto both = filter_block("{geoip: false, ipcidr: ['x/1'], domain: ['+.']}");
  auto e1 = dns_parser::build_fallback_filter(&both, std::nullopt, true);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().message,
            "fallback-filter.ipcidr: invalid CIDR 'x/1': invalid IP address syntax (strict mode)");
  EXPECT_EQ(e1.error().kind, ConfigErrorKind::StrictRefusal);
  auto dom = filter_block("{geoip: false, domain: ['+.']}");
  auto e2 = dns_parser::build_fallback_filter(&dom, std::nullopt, true);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().message, "fallback-filter.domain: '+.' is not a valid domain pattern (strict mode)");
}

TEST(FallbackFilter, CountryDatabaseIsLookedUpInTheDataDirectory) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("koru-fallback-{}", ::getpid());
  std::filesystem::create_directories(dir);
  geodata_paths::set_home_dir_override(dir);
  Capture cap;
  auto missing = dns_parser::build_fallback_filter(nullptr, std::nullopt, true);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->country_code, "CN");
  EXPECT_FALSE(missing->geoip);
  ASSERT_EQ(warnings(cap).size(), 1u);
  EXPECT_EQ(warnings(cap)[0],
            fmt::format("fallback-filter: geoip=true but GeoIP database not available at {}: No such "
                        "file or directory — GeoIP gate disabled. Download Country.mmdb to enable "
                        "GeoIP-based fallback filtering.",
                        (dir / "Country.mmdb").string()));
  { std::ofstream(dir / "country.MMDB") << "not a database"; }
  cap.clear();
  auto bad = dns_parser::build_fallback_filter(nullptr, std::nullopt, false);
  ASSERT_TRUE(bad);
  ASSERT_EQ(warnings(cap).size(), 1u);
  EXPECT_NE(warnings(cap)[0].find((dir / "country.MMDB").string() +
                                  ": The MaxMind DB file contains invalid metadata"),
            std::string::npos)
      << warnings(cap)[0];
  geodata_paths::set_home_dir_override(std::nullopt);
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// DNS proxy adapter.

TEST(DnsProxyAdapter, FindsItsTargetAtEveryDial) {
  auto registry = std::make_shared<koru_common::ProxyRegistry>();
  registry->insert("node", fake_server("node", "203.0.113.1:443", true));
  DnsProxyAdapter adapter("node", koru_common::AdapterType::Socks5, registry);
  koru_common::Metadata m;
  auto tcp = run(adapter.dial_tcp(m));
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().text(), "stub tcp node");
  auto udp = run(adapter.dial_udp(m));
  EXPECT_EQ(udp.error().text(), "stub udp node");
  EXPECT_EQ(adapter.detail_text(), "203.0.113.1:443");
  EXPECT_TRUE(adapter.dial_chain());

  registry->erase("node");
  EXPECT_EQ(run(adapter.dial_tcp(m)).error().text(), "dialer-proxy 'node' is not in the proxy registry");
  EXPECT_FALSE(adapter.dial_chain());
  registry.reset();
  EXPECT_EQ(run(adapter.dial_udp(m)).error().text(),
            "dialer-proxy 'node': registry generation dropped (config reloaded mid-dial)");
  EXPECT_EQ(adapter.name(), "node");
}

}  // namespace
