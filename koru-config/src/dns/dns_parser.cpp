#include "dns/dns_parser.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/net.hpp>
#include <koru_common/nftset.hpp>
#include <koru_common/panic_message.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_dns/upstream.hpp>
#include "settings/hosts.hpp"
#include <koru_config/runtime_config.hpp>

#include "dns/dns_text.hpp"
#include "load/runtime_settings.hpp"
#include "config_fail.hpp"

namespace koru_config::dns_parser {
namespace {

using koru_common::fail;
using koru_common::Result;
using koru_dns::upstream::H3Mode;
using koru_dns::upstream::UpstreamKind;
using namespace koru_dns::resolver;
using koru_dns::DnsFactory;
using koru_dns::NameserverPolicy;
using koru_dns::fakeip::FakeIpSpec;

using detail::value_texts;
using detail::warn;

const std::vector<std::string>& list_or_empty(const std::optional<std::vector<std::string>>& list) {
  static const std::vector<std::string> kEmpty;
  return list ? *list : kEmpty;
}

bool requests_h3(const ParsedNameserver& ns) {
  return ns.spec.kind == UpstreamKind::Https && ns.spec.h3 != H3Mode::Off;
}

asio::awaitable<Result<DnsSection, ConfigError>> build_plain(const DnsBuildInputs& in, DnsFactory& factory,
                                                             bool strict) {
  const RawConfig& config = *in.config;
  auto table = hosts::build_trie(config.hosts ? &*config.hosts : nullptr, strict);
  if (!table) co_return fail(std::move(table.error()));
  // Without the core's DNS, names resolve as the system resolves them: the
  // document's hosts first, then the hosts file and the system's nameservers.
  PlainResolverSpec spec;
  spec.system = true;
  spec.hosts = std::make_shared<koru_trie::HostsTable>(std::move(*table));
  spec.use_hosts = config.dns && config.dns->use_hosts ? *config.dns->use_hosts : true;
  spec.ipv6 = config.ipv6.value_or(false);
  auto resolver = factory.from_addresses(std::move(spec));
  if (!resolver) co_return fail(detail::factory_error(std::move(resolver.error())));
  DnsSection section;
  section.resolver = *resolver;
  section.handle = std::make_shared<const std::pair<ResolverPtr, bool>>(*resolver, false);
  section.enabled = false;
  co_return section;
}

asio::awaitable<Result<std::shared_ptr<koru_trie::HostsTable>, ConfigError>> hosts_table(
    const DnsBuildInputs& in, bool strict, bool system) {
  const RawConfig& config = *in.config;
  auto table = hosts::build_trie(config.hosts ? &*config.hosts : nullptr, strict);
  if (!table) co_return fail(std::move(table.error()));
  auto shared = std::make_shared<koru_trie::HostsTable>(std::move(*table));
  if (system) co_await hosts::load_system_hosts(*shared, in.system_hosts_path);
  co_return shared;
}

}  // namespace

// ---------------------------------------------------------------------------
// Nameserver lists.

std::string apply_prefer_h3(std::string_view text) {
  if (!text.starts_with("https://")) return std::string(text);
  const std::string_view before = text.substr(0, text.find('#'));
  const std::string_view fragment = text.substr(before.size());
  // Every "?" section already holding an h3 parameter leaves the text alone.
  std::size_t q = text.find('?');
  while (q != std::string_view::npos) {
    std::string_view section = text.substr(q + 1);
    section = section.substr(0, std::min(section.find('?'), section.find('#')));
    if (detail::section_has_named_param(section, "h3")) return std::string(text);
    q = text.find('?', q + 1);
  }
  char sep = '?';
  if (const std::size_t last = before.rfind('?');
      last != std::string_view::npos && detail::section_has_named_param(before.substr(last + 1), "proxy"))
    sep = '&';
  return fmt::format("{}{}h3=prefer{}", before, sep, fragment);
}

std::vector<std::string> apply_prefer_h3_list(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(apply_prefer_h3(t));
  return out;
}

NameserverPolicyMap apply_prefer_h3_policy(const NameserverPolicyMap& policy) {
  NameserverPolicyMap out;
  out.reserve(policy.size());
  for (const auto& [key, value] : policy) {
    if (value.is_one())
      out.emplace_back(key, RawNspValue{apply_prefer_h3(value.one())});
    else
      out.emplace_back(key, RawNspValue{apply_prefer_h3_list(value.many())});
  }
  return out;
}

bool policy_requests_h3(const NameserverPolicyMap& policy) {
  for (const auto& [key, value] : policy) {
    for (const auto& text : value_texts(value)) {
      auto parsed = koru_dns::upstream::parse_nameserver(text);
      if (parsed && requests_h3(*parsed)) return true;
    }
  }
  return false;
}

Result<std::vector<ParsedNameserver>, ConfigError> parse_nameserver_list(
    const std::vector<std::string>& texts) {
  std::vector<ParsedNameserver> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    auto parsed = koru_dns::upstream::parse_nameserver(text);
    if (!parsed)
      return invalid_document(
          fmt::format("failed to parse nameserver '{}': {}", text, parsed.error().message()));
    out.push_back(std::move(*parsed));
  }
  return out;
}

Result<void, ConfigError> check_quic_proxy_host(const ParsedNameserver& ns) {
  if (!ns.proxy || ns.spec.is_static() || ns.spec.host.is_ip()) return {};
  if (!requests_h3(ns)) return {};
  return invalid_document(
      fmt::format("nameserver '{}': a QUIC upstream (quic:// or ?h3=) dialed through a proxy needs an "
                  "IP-literal server address "
                  "— the QUIC peer must be known before the handshake, and a proxied hostname is resolved by "
                  "the adapter. Use "
                  "the IP, or drop the proxy tag",
                  ns.to_string()));
}

// ---------------------------------------------------------------------------
// Proxy address checks.

bool server_is_ip_literal(std::string_view server) {
  if (server.empty()) return false;
  asio::ip::address ip;
  // "[v6%scope]:port"
  if (server.front() == '[') {
    const std::size_t close = server.find(']');
    if (close != std::string_view::npos && close + 1 < server.size() && server[close + 1] == ':') {
      std::string_view inner = server.substr(1, close - 1);
      const std::string_view port = server.substr(close + 2);
      bool port_ok = port.size() <= 5 && !port.starts_with('+') &&
                     koru_common::unicode_text::parse_ascii_decimal(port, 65535).has_value();
      if (const std::size_t pct = inner.find('%'); pct != std::string_view::npos) {
        const std::string_view scope = inner.substr(pct + 1);
        if (scope.empty() || scope.find_first_not_of("0123456789") != std::string_view::npos) port_ok = false;
        inner = inner.substr(0, pct);
      }
      if (port_ok && detail::parse_v6(inner, ip)) return true;
    }
  }
  if (detail::parse_v4(server, ip) || detail::parse_v6(server, ip)) return true;
  std::string_view host = server.substr(0, std::min(server.rfind(':'), server.size()));
  if (!host.empty() && host.front() == '[') {
    host.remove_prefix(1);
    if (host.empty()) return false;
  }
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return detail::parse_v4(host, ip) || detail::parse_v6(host, ip);
}

std::string adapter_server(const koru_common::OutboundAdapter& adapter) { return adapter.detail_text(); }

std::vector<std::pair<std::string, std::string>> hostname_proxy_nameservers(
    const std::vector<ParsedNameserver>& entries, const ProxyMap& proxies) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : entries) {
    if (!entry.proxy || proxies.empty()) continue;
    const auto it = proxies.find(*entry.proxy);
    if (it == proxies.end() || !it->second) continue;
    if (server_is_ip_literal(adapter_server(*it->second))) continue;
    out.emplace_back(entry.to_string(), *entry.proxy);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The section.

namespace {

// The five nameserver lists of an enabled block, parsed.
struct NameserverLists {
  std::vector<ParsedNameserver> nameservers;
  std::vector<ParsedNameserver> fallback;
  std::vector<ParsedNameserver> defaults;
  std::vector<ParsedNameserver> proxy_servers;
  std::vector<ParsedNameserver> directs;

  std::array<const std::vector<ParsedNameserver>*, 5> all() const {
    return {&nameservers, &fallback, &defaults, &proxy_servers, &directs};
  }
};

Result<void, ConfigError> check_nftset(const RawDns& dns) {
  if (!dns.nftset) return {};
  auto parsed = koru_common::nftset::NftSetSpec::parse(
      dns.nftset->ipv4 ? std::optional<std::string_view>(*dns.nftset->ipv4) : std::nullopt,
      dns.nftset->ipv6 ? std::optional<std::string_view>(*dns.nftset->ipv6) : std::nullopt,
      dns.nftset->timeout);
  if (!parsed) return invalid_document(fmt::format("dns.{}", parsed.error()));
  return {};
}

// Each list in a fixed order, so the first bad text reported is the same on
// every load.
Result<NameserverLists, ConfigError> parse_nameserver_lists(const RawDns& dns, bool prefer_h3) {
  NameserverLists lists;
  const std::pair<const std::optional<std::vector<std::string>>*, std::vector<ParsedNameserver>*> order[] = {
      {&dns.nameserver, &lists.nameservers},
      {&dns.fallback, &lists.fallback},
      {&dns.default_nameserver, &lists.defaults},
      {&dns.proxy_server_nameserver, &lists.proxy_servers},
      {&dns.direct_nameserver, &lists.directs}};
  for (const auto& [raw, parsed_list] : order) {
    const auto& texts = list_or_empty(*raw);
    auto parsed = parse_nameserver_list(prefer_h3 ? apply_prefer_h3_list(texts) : texts);
    if (!parsed) return fail(std::move(parsed.error()));
    *parsed_list = std::move(*parsed);
  }
  return lists;
}

// DNS over HTTP/3 is refused outright; a QUIC upstream behind a proxy needs
// an IP-literal server.
Result<void, ConfigError> check_upstream_transports(const NameserverLists& lists,
                                                    const NameserverPolicyMap* policy,
                                                    const NameserverPolicyMap* proxy_policy) {
  bool wants_h3 =
      (policy && policy_requests_h3(*policy)) || (proxy_policy && policy_requests_h3(*proxy_policy));
  for (const auto* list : lists.all())
    for (const auto& ns : *list) wants_h3 = wants_h3 || requests_h3(ns);
  if (wants_h3)
    return not_in_build("dns.prefer-h3 / '?h3=' asks for DNS over HTTP/3, which this build does not support");

  for (const auto* list : lists.all())
    for (const auto& ns : *list)
      if (auto q = check_quic_proxy_host(ns); !q) return fail(std::move(q.error()));
  for (const NameserverPolicyMap* map : {policy, proxy_policy}) {
    if (!map) continue;
    for (const auto& [key, value] : *map)
      for (const auto& text : value_texts(value)) {
        auto parsed = koru_dns::upstream::parse_nameserver(text);
        if (!parsed) continue;
        if (auto q = check_quic_proxy_host(*parsed); !q) return fail(std::move(q.error()));
      }
  }
  return {};
}

Result<EnhancedMode, ConfigError> enhanced_mode(const RawDns& dns, bool strict) {
  if (!dns.enhanced_mode) return EnhancedMode::Normal;
  if (*dns.enhanced_mode == "fake-ip") return EnhancedMode::FakeIp;
  if (*dns.enhanced_mode == "redir-host") return EnhancedMode::RedirHost;
  if (strict)
    return strict_refusal(
        fmt::format("dns.enhanced-mode: unknown value '{}' (strict mode)", *dns.enhanced_mode));
  warn(fmt::format("dns.enhanced-mode: unknown value '{}'; using the default resolver mode",
                   *dns.enhanced_mode));
  return EnhancedMode::Normal;
}

// What the resolvers of an enabled section share while it is built.
struct SectionBuild {
  SectionBuild(const DnsBuildInputs& inputs, DnsFactory& dns_factory, const RawDns& block)
      : in(inputs), factory(dns_factory), dns(block) {}

  const DnsBuildInputs& in;
  DnsFactory& factory;
  const RawDns& dns;
  bool strict = false;
  bool use_hosts = true;
  bool system_hosts = true;
  bool ipv6 = false;
  bool exclusive = false;
  NameserverLists lists;
  std::optional<NameserverPolicyMap> policy;
  // Counts only when the proxy-server list has entries.
  const NameserverPolicyMap* proxy_policy = nullptr;
  PolicyInputs policy_inputs;

  bool has_policy() const { return policy && !policy->empty(); }

  // The bootstrap servers, hosts, IPv6 switch, policy and proxies of one
  // resolver of the section.
  ResolverSpec resolver_spec(const std::vector<ParsedNameserver>& servers,
                             std::shared_ptr<koru_trie::HostsTable> hosts,
                             std::shared_ptr<const NameserverPolicy> resolver_policy) const {
    ResolverSpec spec;
    spec.nameservers = servers;
    spec.default_nameservers = lists.defaults;
    spec.hosts = std::move(hosts);
    spec.use_hosts = use_hosts;
    spec.ipv6 = ipv6;
    spec.policy = std::move(resolver_policy);
    spec.policy_exclusive = spec.policy && exclusive;
    spec.proxies = in.proxies;
    return spec;
  }
};

// Every policy gets bootstrap clients of its own.
asio::awaitable<Result<std::shared_ptr<const NameserverPolicy>, ConfigError>> make_policy(
    const SectionBuild& b, const NameserverPolicyMap& map) {
  auto clients = bootstrap_clients(b.factory, b.lists.defaults, b.lists.nameservers);
  if (!clients) co_return fail(std::move(clients.error()));
  PolicyInputs inputs = b.policy_inputs;
  inputs.bootstrap = &*clients;
  auto built = co_await build_nameserver_policy(map, inputs);
  if (!built) co_return fail(std::move(built.error()));
  co_return std::make_shared<const NameserverPolicy>(std::move(*built));
}

// The resolver of proxy-server-nameserver, or none when that list is empty.
asio::awaitable<Result<ResolverPtr, ConfigError>> build_proxy_server_resolver(const SectionBuild& b) {
  const auto& proxy_servers = b.lists.proxy_servers;
  if (proxy_servers.empty()) co_return ResolverPtr{};
  for (const auto& [ns, proxy] : hostname_proxy_nameservers(proxy_servers, b.in.proxies))
    warn(
        fmt::format("dns.proxy-server-nameserver '{}' references proxy '{}', but '{}' is itself reached by "
                    "hostname — resolving "
                    "that hostname is what this nameserver exists to do, so the lookup re-enters the "
                    "resolver, is fenced to "
                    "hosts: + cache, and falls through to the system resolver on a miss. Pin the node's "
                    "server in hosts:, give "
                    "it an IP-literal server:, or drop the proxy tag.",
                    ns, proxy, proxy));
  std::shared_ptr<const NameserverPolicy> ps_policy;
  if (b.proxy_policy) {
    if (auto checked = check_proxy_server_policy_proxies(*b.proxy_policy, b.in.proxies); !checked)
      co_return fail(std::move(checked.error()));
    auto built = co_await make_policy(b, *b.proxy_policy);
    if (!built) co_return fail(std::move(built.error()));
    ps_policy = std::move(*built);
  }
  auto ps_hosts = co_await hosts_table(b.in, b.strict, b.system_hosts);
  if (!ps_hosts) co_return fail(std::move(ps_hosts.error()));
  ResolverSpec spec = b.resolver_spec(proxy_servers, std::move(*ps_hosts), std::move(ps_policy));
  auto resolver = co_await b.factory.bootstrap(std::move(spec));
  if (!resolver)
    co_return fail(
        detail::factory_error(std::move(resolver.error())).with_context("proxy-server-nameserver: "));
  co_return std::move(*resolver);
}

asio::awaitable<Result<std::shared_ptr<const NameserverPolicy>, ConfigError>> build_main_policy(
    const SectionBuild& b) {
  if (!b.has_policy()) co_return std::shared_ptr<const NameserverPolicy>{};
  co_return co_await make_policy(b, *b.policy);
}

// The direct-nameserver component, or none when that list is empty.
asio::awaitable<Result<ResolverPtr, ConfigError>> build_direct_resolver(const SectionBuild& b) {
  if (b.lists.directs.empty()) co_return ResolverPtr{};
  std::shared_ptr<const NameserverPolicy> direct_policy;
  if (b.dns.direct_nameserver_follow_policy == true && b.has_policy()) {
    auto built = co_await make_policy(b, *b.policy);
    if (!built) co_return fail(std::move(built.error()));
    direct_policy = std::move(*built);
  }
  auto d_hosts = co_await hosts_table(b.in, b.strict, b.system_hosts);
  if (!d_hosts) co_return fail(std::move(d_hosts.error()));
  ResolverSpec spec = b.resolver_spec(b.lists.directs, std::move(*d_hosts), std::move(direct_policy));
  auto resolver = co_await b.factory.bootstrap(std::move(spec));
  if (!resolver)
    co_return fail(detail::factory_error(std::move(resolver.error())).with_context("direct-nameserver: "));
  co_return std::move(*resolver);
}

// The fallback filter reads the GeoIP database, so it is built on the
// blocking pool; none without fallback servers.
asio::awaitable<Result<std::shared_ptr<const FallbackFilter>, ConfigError>> build_fallback_filter_blocking(
    const SectionBuild& b) {
  if (b.lists.fallback.empty()) co_return std::shared_ptr<const FallbackFilter>{};
  const RawFallbackFilter* block = b.dns.fallback_filter ? &*b.dns.fallback_filter : nullptr;
  // Only trivially destructible captures: the task object crosses the await.
  const std::optional<std::filesystem::path>* db_path = &b.in.geoip_path;
  const bool strict = b.strict;
  const auto task = [block, db_path, strict]() noexcept -> Result<FallbackFilter, ConfigError> {
    try {
      return build_fallback_filter(block, *db_path, strict);
    } catch (...) {
      return invalid_document(fmt::format("fallback-filter build task failed: {}",
                                          koru_common::panic_message(std::current_exception())));
    }
  };
  auto built = co_await koru_common::runtime::run_blocking(task);
  if (!built) co_return fail(std::move(built.error()));
  co_return std::make_shared<const FallbackFilter>(std::move(*built));
}

// The IPv4 pool, and the IPv6 pool beside it when a range is given; outside
// fake-ip mode the ranges only warn.
asio::awaitable<Result<void, ConfigError>> install_fake_ip_pools(const SectionBuild& b,
                                                                 const ResolverPtr& resolver,
                                                                 EnhancedMode mode) {
  const RawDns& dns = b.dns;
  if (mode != EnhancedMode::FakeIp) {
    if (dns.fake_ip_range) warn("dns.fake-ip-range is set but enhanced-mode is not 'fake-ip' — ignored");
    if (dns.fake_ip_range6) warn("dns.fake-ip-range6 is set but enhanced-mode is not 'fake-ip' — ignored");
    co_return Result<void, ConfigError>{};
  }
  const RawConfig& config = *b.in.config;
  const bool store = config.profile && config.profile->store_fake_ip ? *config.profile->store_fake_ip
                                                                     : dns.store_fake_ip.value_or(false);
  FakeIpSpec v4;
  v4.range = dns.fake_ip_range;
  if (dns.fake_ip_filter) v4.filter = *dns.fake_ip_filter;
  v4.filter_mode = dns.fake_ip_filter_mode;
  v4.store_fake_ip = store;
  v4.persist_path = b.in.fake_ip_store_path;
  v4.strict = b.strict;
  v4.previous = b.in.previous_resolver;
  auto set_up = co_await b.factory.setup_fake_ip(resolver, v4);
  if (!set_up) co_return fail(detail::factory_error(std::move(set_up.error())));
  if (dns.fake_ip_range6) {
    auto net = detail::parse_v6_cidr(*dns.fake_ip_range6);
    if (!net) {
      co_return invalid_document(fmt::format("dns.fake-ip-range6 '{}' is not a valid IPv6 CIDR: {}",
                                             *dns.fake_ip_range6, net.error()));
    }
    if (!b.ipv6)
      warn(
          "dns.fake-ip-range6 is set but 'ipv6' is disabled — the pool installs yet AAAA queries never "
          "consult it");
    FakeIpSpec v6 = v4;
    v6.range6 = *net;
    auto set_up6 = co_await b.factory.setup_fake_ip(resolver, v6);
    if (!set_up6) co_return fail(detail::factory_error(std::move(set_up6.error())));
  }
  co_return Result<void, ConfigError>{};
}

Result<void, ConfigError> install_response_rules(const SectionBuild& b, Resolver& resolver,
                                                 EnhancedMode mode) {
  if (!b.dns.response_rules) return {};
  auto rules = build_response_rules(*b.dns.response_rules, b.in.geosite, b.in.rule_providers);
  if (!rules) return fail(std::move(rules.error()));
  const bool wants_fake_ip = std::any_of(
      rules->begin(), rules->end(), [](const ResponseRule& r) { return r.action == ResponseAction::FakeIp; });
  if (wants_fake_ip && !(mode == EnhancedMode::FakeIp && resolver.has_fake_ip_pool()))
    return invalid_document(
        std::string("dns.response-rules: fake-ip requires enhanced-mode: fake-ip and a pool"));
  resolver.install_response_rules(std::move(*rules));
  return {};
}

}  // namespace

asio::awaitable<Result<DnsSection, ConfigError>> build_dns(DnsBuildInputs in) {
  std::shared_ptr<DnsFactory> factory_ptr = in.factory ? in.factory : koru_dns::dns_factory();
  DnsFactory& factory = *factory_ptr;
  const RawConfig& config = *in.config;

  if (auto checked = parse_proxy_server_policy(config); !checked) co_return fail(std::move(checked.error()));
  const bool strict = config.strict.value_or(false);
  if (!config.dns) co_return co_await build_plain(in, factory, strict);
  const RawDns& dns = *config.dns;

  if (auto nftset = check_nftset(dns); !nftset) co_return fail(std::move(nftset.error()));
  if (dns.enable != true) {
    if (dns.listen) warn("dns.listen is set but dns.enable is false — no DNS listener is started");
    co_return co_await build_plain(in, factory, strict);
  }

  SectionBuild b(in, factory, dns);
  b.strict = strict;
  b.use_hosts = dns.use_hosts.value_or(true);
  b.system_hosts = b.use_hosts && dns.use_system_hosts.value_or(true);
  b.ipv6 = config.ipv6.value_or(false);
  b.exclusive = dns.nameserver_policy_exclusive.value_or(false);
  const bool prefer_h3 = dns.prefer_h3.value_or(false);

  auto lists = parse_nameserver_lists(dns, prefer_h3);
  if (!lists) co_return fail(std::move(lists.error()));
  b.lists = std::move(*lists);
  if (dns.nameserver_policy)
    b.policy = prefer_h3 ? apply_prefer_h3_policy(*dns.nameserver_policy) : *dns.nameserver_policy;
  if (!b.lists.proxy_servers.empty() && dns.proxy_server_nameserver_policy)
    b.proxy_policy = &*dns.proxy_server_nameserver_policy;
  if (auto transports = check_upstream_transports(b.lists, b.policy ? &*b.policy : nullptr, b.proxy_policy);
      !transports)
    co_return fail(std::move(transports.error()));

  auto mode = enhanced_mode(dns, strict);
  if (!mode) co_return fail(std::move(mode.error()));
  auto listen = normalize_listen_addr("dns.listen", dns.listen);
  if (!listen) co_return fail(std::move(listen.error()));
  auto main_hosts = co_await hosts_table(in, strict, b.system_hosts);
  if (!main_hosts) co_return fail(std::move(main_hosts.error()));

  b.policy_inputs.factory = &factory;
  b.policy_inputs.geosite = in.geosite;
  b.policy_inputs.proxies = &in.proxies;
  b.policy_inputs.rule_providers = in.rule_providers;
  b.policy_inputs.strict = strict;

  DnsSection section;
  section.listen = *listen;
  auto proxy_server = co_await build_proxy_server_resolver(b);
  if (!proxy_server) co_return fail(std::move(proxy_server.error()));
  section.proxy_server_resolver = std::move(*proxy_server);
  auto main_policy = co_await build_main_policy(b);
  if (!main_policy) co_return fail(std::move(main_policy.error()));
  auto direct = co_await build_direct_resolver(b);
  if (!direct) co_return fail(std::move(direct.error()));
  auto filter = co_await build_fallback_filter_blocking(b);
  if (!filter) co_return fail(std::move(filter.error()));

  ResolverSpec main_spec =
      b.resolver_spec(b.lists.nameservers, std::move(*main_hosts), std::move(*main_policy));
  main_spec.fallback = b.lists.fallback;
  main_spec.mode = *mode;
  main_spec.fallback_filter = std::move(*filter);
  auto main = co_await factory.bootstrap(std::move(main_spec));
  if (!main) co_return fail(detail::factory_error(std::move(main.error())));
  ResolverPtr resolver = std::move(*main);

  auto pools = co_await install_fake_ip_pools(b, resolver, *mode);
  if (!pools) co_return fail(std::move(pools.error()));
  if (auto rules = install_response_rules(b, *resolver, *mode); !rules)
    co_return fail(std::move(rules.error()));

  if (*direct) resolver->set_direct_component(std::move(*direct));
  section.resolver = resolver;
  section.handle = std::make_shared<const std::pair<ResolverPtr, bool>>(resolver, true);
  section.enabled = true;
  co_return section;
}

}  // namespace koru_config::dns_parser
