#include <koru_config/dns_parser.hpp>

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

using detail::warn;
using detail::value_texts;

const std::vector<std::string>& list_or_empty(const std::optional<std::vector<std::string>>& list) {
  static const std::vector<std::string> kEmpty;
  return list ? *list : kEmpty;
}

bool requests_h3(const ParsedNameserver& ns) {
  return ns.spec.kind == UpstreamKind::Https && ns.spec.h3 != H3Mode::Off;
}

asio::awaitable<Result<DnsSection, Error>> build_plain(const DnsBuildInputs& in, DnsFactory& factory, bool strict) {
  const RawConfig& config = *in.config;
  auto table = hosts::build_trie(config.hosts ? &*config.hosts : nullptr, strict);
  if (!table) co_return fail(std::move(table.error()));
  PlainResolverSpec spec;
  spec.nameservers.push_back(asio::ip::make_address_v4("8.8.8.8"));
  spec.hosts = std::make_shared<koru_trie::HostsTable>(std::move(*table));
  spec.use_hosts = config.dns && config.dns->use_hosts ? *config.dns->use_hosts : true;
  spec.ipv6 = config.ipv6.value_or(false);
  auto resolver = factory.from_addresses(std::move(spec));
  if (!resolver) co_return fail(std::move(resolver.error()));
  DnsSection section;
  section.resolver = *resolver;
  section.handle = std::make_shared<const std::pair<ResolverPtr, bool>>(*resolver, false);
  section.enabled = false;
  co_return section;
}

asio::awaitable<Result<std::shared_ptr<koru_trie::HostsTable>, Error>> hosts_table(const DnsBuildInputs& in,
                                                                                  bool strict, bool system) {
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
    if (value.is_one()) out.emplace_back(key, RawNspValue{apply_prefer_h3(value.one())});
    else out.emplace_back(key, RawNspValue{apply_prefer_h3_list(value.many())});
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

Result<std::vector<ParsedNameserver>, Error> parse_nameserver_list(const std::vector<std::string>& texts) {
  std::vector<ParsedNameserver> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    auto parsed = koru_dns::upstream::parse_nameserver(text);
    if (!parsed) return fail(fmt::format("failed to parse nameserver '{}': {}", text, parsed.error().message()));
    out.push_back(std::move(*parsed));
  }
  return out;
}

Result<void, Error> check_quic_proxy_host(const ParsedNameserver& ns) {
  if (!ns.proxy || ns.spec.is_static() || ns.spec.host.is_ip()) return {};
  if (!requests_h3(ns)) return {};
  return fail(fmt::format(
      "nameserver '{}': a QUIC upstream (quic:// or ?h3=) dialed through a proxy needs an IP-literal server address "
      "— the QUIC peer must be known before the handshake, and a proxied hostname is resolved by the adapter. Use "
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

std::vector<std::pair<std::string, std::string>> hostname_proxy_nameservers(const std::vector<ParsedNameserver>& entries,
                                                                            const ProxyMap& proxies) {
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

asio::awaitable<Result<DnsSection, Error>> build_dns(DnsBuildInputs in) {
  std::shared_ptr<DnsFactory> factory_ptr = in.factory ? in.factory : koru_dns::dns_factory();
  DnsFactory& factory = *factory_ptr;
  const RawConfig& config = *in.config;

  if (auto checked = parse_proxy_server_policy(config); !checked) co_return fail(std::move(checked.error()));
  const bool strict = config.strict.value_or(false);
  if (!config.dns) co_return co_await build_plain(in, factory, strict);
  const RawDns& dns = *config.dns;

  if (dns.nftset) {
    auto parsed = koru_common::nftset::NftSetSpec::parse(
        dns.nftset->ipv4 ? std::optional<std::string_view>(*dns.nftset->ipv4) : std::nullopt,
        dns.nftset->ipv6 ? std::optional<std::string_view>(*dns.nftset->ipv6) : std::nullopt, dns.nftset->timeout);
    if (!parsed) co_return fail(fmt::format("dns.{}", parsed.error()));
  }

  if (dns.enable != true) {
    if (dns.listen) warn("dns.listen is set but dns.enable is false — no DNS listener is started");
    co_return co_await build_plain(in, factory, strict);
  }

  const bool use_hosts = dns.use_hosts.value_or(true);
  const bool use_system_hosts = dns.use_system_hosts.value_or(true);
  const bool prefer_h3 = dns.prefer_h3.value_or(false);
  const bool ipv6 = config.ipv6.value_or(false);

  // Nameserver lists, in a fixed order.
  std::array<std::vector<ParsedNameserver>, 5> lists;
  {
    const std::array<const std::optional<std::vector<std::string>>*, 5> raw{
        &dns.nameserver, &dns.fallback, &dns.default_nameserver, &dns.proxy_server_nameserver, &dns.direct_nameserver};
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const auto& texts = list_or_empty(*raw[i]);
      auto parsed = parse_nameserver_list(prefer_h3 ? apply_prefer_h3_list(texts) : texts);
      if (!parsed) co_return fail(std::move(parsed.error()));
      lists[i] = std::move(*parsed);
    }
  }
  auto& [nameservers, fallback, defaults, proxy_servers, directs] = lists;

  std::optional<NameserverPolicyMap> policy;
  if (dns.nameserver_policy) policy = prefer_h3 ? apply_prefer_h3_policy(*dns.nameserver_policy) : *dns.nameserver_policy;
  const NameserverPolicyMap* proxy_policy =
      !proxy_servers.empty() && dns.proxy_server_nameserver_policy ? &*dns.proxy_server_nameserver_policy : nullptr;

  bool wants_h3 = (policy && policy_requests_h3(*policy)) || (proxy_policy && policy_requests_h3(*proxy_policy));
  for (const auto& list : lists)
    for (const auto& ns : list) wants_h3 = wants_h3 || requests_h3(ns);
  if (wants_h3) co_return fail(std::string("dns.prefer-h3 / '?h3=' asks for DNS over HTTP/3, which this build does not support"));

  for (const auto& list : lists)
    for (const auto& ns : list)
      if (auto q = check_quic_proxy_host(ns); !q) co_return fail(std::move(q.error()));
  const std::array<const NameserverPolicyMap*, 2> policy_maps{policy ? &*policy : nullptr, proxy_policy};
  for (const NameserverPolicyMap* map : policy_maps) {
    if (!map) continue;
    for (const auto& [key, value] : *map)
      for (const auto& text : value_texts(value)) {
        auto parsed = koru_dns::upstream::parse_nameserver(text);
        if (!parsed) continue;
        if (auto q = check_quic_proxy_host(*parsed); !q) co_return fail(std::move(q.error()));
      }
  }

  EnhancedMode mode = EnhancedMode::Normal;
  if (dns.enhanced_mode) {
    if (*dns.enhanced_mode == "fake-ip") mode = EnhancedMode::FakeIp;
    else if (*dns.enhanced_mode == "redir-host") mode = EnhancedMode::RedirHost;
    else if (strict) co_return fail(fmt::format("dns.enhanced-mode: unknown value '{}' (strict mode)", *dns.enhanced_mode));
    else warn(fmt::format("dns.enhanced-mode: unknown value '{}'; using the default resolver mode", *dns.enhanced_mode));
  }

  auto listen = normalize_listen_addr("dns.listen", dns.listen);
  if (!listen) co_return fail(std::move(listen.error()));

  const bool system_hosts = use_hosts && use_system_hosts;
  auto main_hosts = co_await hosts_table(in, strict, system_hosts);
  if (!main_hosts) co_return fail(std::move(main_hosts.error()));

  PolicyInputs policy_inputs;
  policy_inputs.factory = &factory;
  policy_inputs.geosite = in.geosite;
  policy_inputs.proxies = &in.proxies;
  policy_inputs.rule_providers = in.rule_providers;
  policy_inputs.strict = strict;
  const bool exclusive = dns.nameserver_policy_exclusive.value_or(false);

  const auto make_policy = [&](const NameserverPolicyMap& map)
      -> asio::awaitable<Result<std::shared_ptr<const NameserverPolicy>, Error>> {
    auto clients = bootstrap_clients(factory, defaults, nameservers);
    if (!clients) co_return fail(std::move(clients.error()));
    PolicyInputs inputs = policy_inputs;
    inputs.bootstrap = &*clients;
    auto built = co_await build_nameserver_policy(map, inputs);
    if (!built) co_return fail(std::move(built.error()));
    co_return std::make_shared<const NameserverPolicy>(std::move(*built));
  };

  // What every resolver of the section shares: the bootstrap servers, hosts,
  // IPv6 switch, policy and proxies.
  const auto resolver_spec = [&](const std::vector<koru_dns::upstream::ParsedNameserver>& servers,
                                 std::shared_ptr<koru_trie::HostsTable> hosts,
                                 std::shared_ptr<const NameserverPolicy> resolver_policy) {
    ResolverSpec spec;
    spec.nameservers = servers;
    spec.default_nameservers = defaults;
    spec.hosts = std::move(hosts);
    spec.use_hosts = use_hosts;
    spec.ipv6 = ipv6;
    spec.policy = std::move(resolver_policy);
    spec.policy_exclusive = spec.policy && exclusive;
    spec.proxies = in.proxies;
    return spec;
  };

  DnsSection section;
  section.listen = *listen;

  if (!proxy_servers.empty()) {
    for (const auto& [ns, proxy] : hostname_proxy_nameservers(proxy_servers, in.proxies))
      warn(fmt::format(
          "dns.proxy-server-nameserver '{}' references proxy '{}', but '{}' is itself reached by hostname — resolving "
          "that hostname is what this nameserver exists to do, so the lookup re-enters the resolver, is fenced to "
          "hosts: + cache, and falls through to the system resolver on a miss. Pin the node's server in hosts:, give "
          "it an IP-literal server:, or drop the proxy tag.",
          ns, proxy, proxy));
    std::shared_ptr<const NameserverPolicy> ps_policy;
    if (proxy_policy) {
      if (auto checked = check_proxy_server_policy_proxies(*proxy_policy, in.proxies); !checked)
        co_return fail(std::move(checked.error()));
      auto built = co_await make_policy(*proxy_policy);
      if (!built) co_return fail(std::move(built.error()));
      ps_policy = std::move(*built);
    }
    auto ps_hosts = co_await hosts_table(in, strict, system_hosts);
    if (!ps_hosts) co_return fail(std::move(ps_hosts.error()));
    ResolverSpec spec = resolver_spec(proxy_servers, std::move(*ps_hosts), std::move(ps_policy));
    auto resolver = co_await factory.bootstrap(std::move(spec));
    if (!resolver) co_return fail(fmt::format("proxy-server-nameserver: {}", resolver.error()));
    section.proxy_server_resolver = std::move(*resolver);
  }

  std::shared_ptr<const NameserverPolicy> main_policy;
  if (policy && !policy->empty()) {
    auto built = co_await make_policy(*policy);
    if (!built) co_return fail(std::move(built.error()));
    main_policy = std::move(*built);
  }

  ResolverPtr direct;
  if (!directs.empty()) {
    std::shared_ptr<const NameserverPolicy> direct_policy;
    if (dns.direct_nameserver_follow_policy == true && policy && !policy->empty()) {
      auto built = co_await make_policy(*policy);
      if (!built) co_return fail(std::move(built.error()));
      direct_policy = std::move(*built);
    }
    auto d_hosts = co_await hosts_table(in, strict, system_hosts);
    if (!d_hosts) co_return fail(std::move(d_hosts.error()));
    ResolverSpec spec = resolver_spec(directs, std::move(*d_hosts), std::move(direct_policy));
    auto resolver = co_await factory.bootstrap(std::move(spec));
    if (!resolver) co_return fail(fmt::format("direct-nameserver: {}", resolver.error()));
    direct = std::move(*resolver);
  }

  std::shared_ptr<const FallbackFilter> filter;
  if (!fallback.empty()) {
    const RawFallbackFilter* block = dns.fallback_filter ? &*dns.fallback_filter : nullptr;
    // Only trivially destructible captures: the task object crosses the await.
    const std::optional<std::filesystem::path>* db_path = &in.geoip_path;
    const auto task = [block, db_path, strict]() noexcept -> Result<FallbackFilter, Error> {
          try {
            return build_fallback_filter(block, *db_path, strict);
          } catch (...) {
            return fail(fmt::format("fallback-filter build task failed: {}",
                                    koru_common::panic_message(std::current_exception())));
          }
        };
    auto built = co_await koru_common::runtime::run_blocking(task);
    if (!built) co_return fail(std::move(built.error()));
    filter = std::make_shared<const FallbackFilter>(std::move(*built));
  }

  ResolverSpec main_spec = resolver_spec(nameservers, std::move(*main_hosts), main_policy);
  main_spec.fallback = fallback;
  main_spec.mode = mode;
  main_spec.fallback_filter = filter;
  auto main = co_await factory.bootstrap(std::move(main_spec));
  if (!main) co_return fail(std::move(main.error()));
  ResolverPtr resolver = std::move(*main);

  if (mode == EnhancedMode::FakeIp) {
    const bool store = config.profile && config.profile->store_fake_ip ? *config.profile->store_fake_ip
                                                                       : dns.store_fake_ip.value_or(false);
    FakeIpSpec v4;
    v4.range = dns.fake_ip_range;
    if (dns.fake_ip_filter) v4.filter = *dns.fake_ip_filter;
    v4.filter_mode = dns.fake_ip_filter_mode;
    v4.store_fake_ip = store;
    v4.persist_path = in.fake_ip_store_path;
    v4.strict = strict;
    auto set_up = co_await factory.setup_fake_ip(resolver, v4);
    if (!set_up) co_return fail(std::move(set_up.error()));
    if (dns.fake_ip_range6) {
      auto net = detail::parse_v6_cidr(*dns.fake_ip_range6);
      if (!net) co_return fail(fmt::format("dns.fake-ip-range6 '{}' is not a valid IPv6 CIDR: {}", *dns.fake_ip_range6, net.error()));
      if (!ipv6)
        warn("dns.fake-ip-range6 is set but 'ipv6' is disabled — the pool installs yet AAAA queries never consult it");
      FakeIpSpec v6 = v4;
      v6.range6 = *net;
      auto set_up6 = co_await factory.setup_fake_ip(resolver, v6);
      if (!set_up6) co_return fail(std::move(set_up6.error()));
    }
  } else {
    if (dns.fake_ip_range) warn("dns.fake-ip-range is set but enhanced-mode is not 'fake-ip' — ignored");
    if (dns.fake_ip_range6) warn("dns.fake-ip-range6 is set but enhanced-mode is not 'fake-ip' — ignored");
  }

  if (dns.response_rules) {
    auto rules = build_response_rules(*dns.response_rules, in.geosite, in.rule_providers);
    if (!rules) co_return fail(std::move(rules.error()));
    const bool wants_fake_ip = std::any_of(rules->begin(), rules->end(),
                                           [](const ResponseRule& r) { return r.action == ResponseAction::FakeIp; });
    if (wants_fake_ip && !(mode == EnhancedMode::FakeIp && resolver->has_fake_ip_pool()))
      co_return fail(std::string("dns.response-rules: fake-ip requires enhanced-mode: fake-ip and a pool"));
    resolver->install_response_rules(std::move(*rules));
  }

  if (direct) resolver->set_direct_component(std::move(direct));
  section.resolver = resolver;
  section.handle = std::make_shared<const std::pair<ResolverPtr, bool>>(resolver, true);
  section.enabled = true;
  co_return section;
}

}  // namespace koru_config::dns_parser
