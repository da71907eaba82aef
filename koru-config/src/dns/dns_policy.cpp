// Nameserver policies of the DNS section, their bootstrap lookups and the
// checks of the proxy-server nameserver policy.

#include <chrono>
#include <memory>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/sync/wake.hpp>
#include "dns/dns_parser.hpp"
#include <koru_rules/geosite.hpp>
#include <koru_rules/rule_set.hpp>

#include "dns/dns_text.hpp"
#include "config_fail.hpp"

namespace koru_config::dns_parser {
namespace {

using koru_common::fail;
using koru_common::Result;
using koru_dns::upstream::UpstreamKind;
using namespace koru_dns::resolver;
using koru_dns::AddressMap;
using koru_dns::DnsFactory;
using koru_dns::NameserverPolicy;

using detail::value_texts;
using detail::warn;

using LookupResult = Result<std::vector<asio::ip::address>, std::string>;

// One bounded lookup; nullopt when the bound passes first on `time`. The
// lookup runs as its own task of the same runtime that may finish later; it
// keeps what it needs alive itself.
asio::awaitable<std::optional<LookupResult>> bounded_lookup(NameserverHandle ns, std::string host,
                                                            std::chrono::milliseconds timeout,
                                                            std::shared_ptr<koru_common::time::TimeSource> time) {
  struct State {
    explicit State(asio::strand<asio::any_io_executor> s) : strand(s) {}
    asio::strand<asio::any_io_executor> strand;
    koru_common::sync::Notify finished;  // raised when the lookup has its result
    std::optional<LookupResult> result;
  };
  if (!time) time = koru_common::time::steady_time_source();
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(asio::make_strand(ex));
  auto run = [](std::shared_ptr<State> st, NameserverHandle n, std::string h, std::chrono::milliseconds t,
                std::shared_ptr<koru_common::time::TimeSource> clock)
      -> asio::awaitable<std::optional<LookupResult>> {
    const auto at = koru_common::time::deadline_after(clock->now(), t);
    asio::co_spawn(
        st->strand,
        [](std::shared_ptr<State> s, NameserverHandle n2, std::string h2) -> asio::awaitable<void> {
          LookupResult r = co_await n2->lookup_addresses(std::move(h2));
          s->result = std::move(r);
          s->finished.notify();
        }(st, std::move(n), std::move(h)),
        asio::detached);
    // The lookup may have finished already (the strand may run it inline).
    for (;;) {
      if (st->result || clock->now() >= at) co_return st->result;
      co_await clock->wait_until(at, st->finished);
      const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return st->result;
    }
  };
  std::optional<LookupResult> out = co_await asio::co_spawn(
      state->strand, run(state, std::move(ns), std::move(host), timeout, std::move(time)), asio::use_awaitable);
  co_return out;
}

struct Pending {
  enum Kind { Domain, Custom, Skipped } kind = Skipped;
  std::string text;   // as written
  std::string lower;  // Domain
  koru_rules::DomainMatcher matcher;
};

}  // namespace

Result<BootstrapClients, ConfigError> bootstrap_clients(DnsFactory& factory,
                                                        const std::vector<ParsedNameserver>& a,
                                                        const std::vector<ParsedNameserver>& b) {
  const auto& list = a.empty() ? b : a;
  BootstrapClients out;
  for (const auto& ns : list) {
    if (ns.proxy || ns.spec.is_static() || !ns.spec.host.is_ip()) continue;
    auto built = factory.build_nameserver(ns, AddressMap{}, nullptr);
    if (!built) return fail(detail::factory_error(std::move(built.error())));
    out.push_back({std::move(*built), ns.to_string()});
  }
  return out;
}

asio::awaitable<std::optional<asio::ip::address>> bootstrap_policy_host(std::string key, std::string text,
                                                                        std::string host,
                                                                        const BootstrapClients& clients,
                                                                        std::chrono::milliseconds timeout,
                                                                        std::shared_ptr<koru_common::time::TimeSource> time) {
  if (clients.empty()) {
    warn(
        fmt::format("nameserver-policy entry '{}': URL '{}' uses hostname '{}' but no IP-literal "
                    "nameserver/default-nameserver is available for policy bootstrap; skipping",
                    key, text, host));
    co_return std::nullopt;
  }
  for (const auto& client : clients) {
    std::optional<LookupResult> answer = co_await bounded_lookup(client.nameserver, host, timeout, time);
    if (!answer) {
      warn(fmt::format(
          "nameserver-policy entry '{}': bootstrap lookup for '{}' timed out; trying next bootstrap "
          "nameserver",
          key, host));
      continue;
    }
    if (!*answer) {
      warn(fmt::format("nameserver-policy entry '{}': bootstrap lookup for '{}' via '{}' failed: {}", key,
                       host, client.text, answer->error()));
      continue;
    }
    if (!(*answer)->empty()) co_return (*answer)->front();
  }
  warn(fmt::format("nameserver-policy entry '{}': URL '{}' hostname '{}' resolved to no addresses; skipping",
                   key, text, host));
  co_return std::nullopt;
}

namespace {

// What one policy build carries from key to key.
struct PolicyBuild {
  NameserverPolicy policy;
  // Whether the last Domains arm may take more patterns.
  bool open_arm = false;
  bool warned_geosite = false;
  bool warned_prefixed = false;
  // Bootstrapped server addresses, shared by every entry of the policy.
  AddressMap addresses;
  std::vector<koru_rules::policy_key::EarlierKey> earlier;
};

// The patterns of one key: domains, custom matchers (geosite:, rule-set:), or
// skipped with a warning outside strict mode.
Result<std::vector<Pending>, ConfigError> classify_patterns(const std::vector<std::string>& entries,
                                                            const PolicyInputs& in, PolicyBuild& build) {
  const bool strict = in.strict;
  std::vector<Pending> pending;
  for (const std::string& entry : entries) {
    const std::string lower = detail::ascii_lowercase(entry);
    Pending p;
    p.text = entry;
    if (lower.starts_with("geosite:")) {
      const std::string category(detail::trim_ascii(std::string_view(lower).substr(8)));
      if (category.empty()) {
        if (strict)
          return strict_refusal(
              std::string("nameserver-policy: 'geosite:' key has an empty category (strict mode)"));
      } else if (in.geosite) {
        p.kind = Pending::Custom;
        p.matcher = koru_rules::domain_matcher::geosite(in.geosite, category);
      } else if (strict) {
        return strict_refusal(
            fmt::format("nameserver-policy: 'geosite:{}' requires a loaded geosite DB (strict mode); set "
                        "`geodata:` / fix the database files, or drop the key",
                        category));
      } else if (!build.warned_geosite) {
        build.warned_geosite = true;
        warn(
            "nameserver-policy: geosite: patterns require a loaded geosite DB; skipping geosite policy "
            "entries");
      }
    } else if (lower.starts_with("rule-set:")) {
      const std::string name(detail::trim_ascii(std::string_view(entry).substr(9)));
      if (name.empty()) {
        if (strict)
          return strict_refusal(
              std::string("nameserver-policy: 'rule-set:' key has an empty provider name (strict mode)"));
      } else {
        auto provider = in.rule_providers ? in.rule_providers->get(name) : nullptr;
        if (!provider)
          return invalid_document(fmt::format("nameserver-policy: not found rule-set: {}", name));
        if (provider->behavior() == koru_rules::RuleSetBehavior::IpCidr)
          return invalid_document(fmt::format(
              "nameserver-policy: rule-set '{}' behavior is IpCidr, expected domain or classical", name));
        if (provider->behavior() == koru_rules::RuleSetBehavior::Classical)
          warn(fmt::format(
              "nameserver-policy: rule-set '{}' is classical; only domain rules within it will be matched",
              name));
        p.kind = Pending::Custom;
        p.matcher = koru_rules::domain_matcher::rule_set(std::move(provider));
      }
    } else if (entry.find(':') != std::string::npos) {
      if (strict)
        return strict_refusal(
            fmt::format("nameserver-policy: unsupported prefixed key '{}' (strict mode); supported "
                        "prefixes: geosite:, rule-set:",
                        entry));
      if (!build.warned_prefixed) {
        build.warned_prefixed = true;
        warn("nameserver-policy: unsupported prefixed patterns containing ':' will be skipped");
      }
    } else {
      auto checked = koru_rules::policy_key::check_domain_pattern("nameserver-policy", entry, strict);
      if (!checked) return strict_refusal(std::move(checked.error()));
      p.kind = Pending::Domain;
      p.lower = lower;
    }
    pending.push_back(std::move(p));
  }
  return pending;
}

// The nameservers of one key's value: each text parsed, its proxy tag looked
// up and a host name bootstrapped; unusable texts are skipped with a warning
// outside strict mode, but at least one must remain.
asio::awaitable<Result<std::vector<NameserverHandle>, ConfigError>> build_key_nameservers(
    const std::string& key, const RawNspValue& value, const PolicyInputs& in, const ProxyMap& proxies,
    PolicyBuild& build) {
  const bool strict = in.strict;
  std::vector<NameserverHandle> list;
  for (const std::string& text : value_texts(value)) {
    auto parsed = koru_dns::upstream::parse_nameserver(text);
    if (!parsed) {
      if (strict)
        co_return strict_refusal(
            fmt::format("nameserver-policy entry '{}': invalid URL '{}' (strict mode): {}", key, text,
                        parsed.error().message()));
      warn(fmt::format("nameserver-policy entry '{}': skipping invalid URL '{}': {}", key, text,
                       parsed.error().message()));
      continue;
    }
    ParsedNameserver ns = std::move(*parsed);
    koru_common::AdapterPtr proxy;
    if (!ns.proxy) {
      const bool encrypted = ns.spec.kind == UpstreamKind::Tls || ns.spec.kind == UpstreamKind::Https;
      if (encrypted && text.find('#') != std::string::npos && !ns.spec.server_name.empty() &&
          proxies.contains(ns.spec.server_name))
        warn(fmt::format(
            "nameserver-policy entry '{}': URL '{}' looks like it tags proxy '{}' with '#': `#X` on "
            "encrypted entries is SNI — did you mean `?proxy=X`?",
            key, text, ns.spec.server_name));
    } else if (const auto it = proxies.find(*ns.proxy); it != proxies.end()) {
      proxy = it->second;
    } else {
      if (strict)
        co_return strict_refusal(
            fmt::format("nameserver-policy entry '{}': URL '{}' references unknown proxy '{}' (strict mode)",
                        key, text, *ns.proxy));
      warn(fmt::format(
          "nameserver-policy entry '{}': URL '{}' references unknown proxy '{}'; ignoring the tag — "
          "resolving locally and dialing direct",
          key, text, *ns.proxy));
      ns.proxy.reset();
    }
    if (!proxy && !ns.spec.is_static() && !ns.spec.host.is_ip()) {
      static const BootstrapClients kNone;
      std::optional<asio::ip::address> addr = co_await bootstrap_policy_host(
          key, text, ns.spec.host.name(), in.bootstrap ? *in.bootstrap : kNone, in.bootstrap_timeout, in.time);
      if (!addr) continue;
      build.addresses[ns.spec.host.name()] = *addr;
    }
    auto built = in.factory->build_nameserver(ns, build.addresses, proxy);
    if (!built) co_return fail(detail::factory_error(std::move(built.error())));
    list.push_back(std::move(*built));
  }
  if (list.empty())
    co_return invalid_document(
        fmt::format("nameserver-policy entry '{}' has no valid nameservers after skipping unsupported "
                    "entries (DNS leakage risk for internal/corporate domains)",
                    key));
  co_return list;
}

// Each pattern of one key into the policy, in the key's order.
void add_key_arms(std::vector<Pending>& pending, const std::vector<NameserverHandle>& list,
                  const RawNspValue& value, PolicyBuild& build) {
  NameserverPolicy& policy = build.policy;
  for (Pending& p : pending) {
    switch (p.kind) {
      case Pending::Domain: {
        koru_rules::policy_key::check_policy_key_order(p.lower, value.value, build.earlier);
        // A skipped entry closes the open Domains arm: the next patterns
        // start a trie of their own, so the earlier wider ones still win.
        if (!build.open_arm && !policy.empty() &&
            std::holds_alternative<NameserverPolicy::Domains>(policy.arms().back()))
          policy.start_domains_arm();
        policy.add_domain(p.lower, list, koru_trie::Duplicate::Replace);
        build.open_arm = true;
        break;
      }
      case Pending::Custom: {
        policy.add_custom(p.matcher, list);
        koru_rules::DomainMatcher m = p.matcher;
        build.earlier.push_back(
            {p.text, value.value, [m](std::string_view host) { return m->matches(host); }});
        break;
      }
      case Pending::Skipped:
        build.open_arm = false;
        break;
    }
  }
}

}  // namespace

asio::awaitable<Result<NameserverPolicy, ConfigError>> build_nameserver_policy(const NameserverPolicyMap& map,
                                                                               PolicyInputs in) {
  PolicyBuild build;
  static const ProxyMap kNoProxies;
  const ProxyMap& proxies = in.proxies ? *in.proxies : kNoProxies;

  for (const auto& [key, value] : map) {
    const std::vector<std::string> entries = koru_rules::policy_key::parse_policy_key(key);
    if (entries.empty()) continue;
    auto pending = classify_patterns(entries, in, build);
    if (!pending) co_return fail(std::move(pending.error()));
    if (std::all_of(pending->begin(), pending->end(),
                    [](const Pending& p) { return p.kind == Pending::Skipped; })) {
      build.open_arm = false;
      continue;
    }
    auto list = co_await build_key_nameservers(key, value, in, proxies, build);
    if (!list) co_return fail(std::move(list.error()));
    add_key_arms(*pending, *list, value, build);
  }
  co_return std::move(build.policy);
}

// ---------------------------------------------------------------------------
// Proxy-server nameserver policy.

const NameserverPolicyMap* proxy_server_nameserver_policy(const RawConfig& config) {
  if (!config.dns || config.dns->enable != true) return nullptr;
  const RawDns& dns = *config.dns;
  if (!dns.proxy_server_nameserver || dns.proxy_server_nameserver->empty()) return nullptr;
  if (!dns.proxy_server_nameserver_policy) return nullptr;
  return &*dns.proxy_server_nameserver_policy;
}

Result<void, ConfigError> parse_proxy_server_policy(const RawConfig& config) {
  const NameserverPolicyMap* policy = proxy_server_nameserver_policy(config);
  if (!policy) return {};
  for (const auto& [key, value] : *policy) {
    for (const std::string& entry : koru_rules::policy_key::parse_policy_key(key)) {
      if (!detail::ascii_lowercase(entry).starts_with("rule-set:")) continue;
      const std::string name(detail::trim_ascii(std::string_view(entry).substr(9)));
      if (!config.rule_providers || config.rule_providers->empty()) continue;
      const auto it = config.rule_providers->find(name);
      if (it == config.rule_providers->end()) continue;
      if (detail::iequals_ascii(it->second.type, "file") || detail::iequals_ascii(it->second.type, "inline"))
        continue;
      return invalid_document(fmt::format(
          "dns.proxy-server-nameserver-policy: rule-set '{}' needs independent bootstrap; use an "
          "inline or file provider (remote fetches can redirect or route via a node that re-enters "
          "this node resolver)",
          name));
    }
  }
  return {};
}

Result<void, ConfigError> check_proxy_server_policy_proxies(const NameserverPolicyMap& policy,
                                                            const ProxyMap& proxies) {
  for (const auto& [key, value] : policy) {
    for (const std::string& text : value_texts(value)) {
      auto parsed = koru_dns::upstream::parse_nameserver(text);
      if (!parsed)
        return invalid_document(
            fmt::format("dns.proxy-server-nameserver-policy: {}", parsed.error().message()));
      if (!parsed->proxy) continue;
      const std::string& tag = *parsed->proxy;
      const auto it = proxies.find(tag);
      if (it == proxies.end() || !it->second)
        return invalid_document(fmt::format("dns.proxy-server-nameserver-policy: unknown proxy '{}'", tag));
      const koru_common::OutboundAdapter& adapter = *it->second;
      bool chained = adapter.dial_chain().has_value();
      for (auto network : {koru_common::NetworkType::Tcp, koru_common::NetworkType::Udp}) {
        if (chained || parsed->spec.is_static()) break;
        koru_common::Metadata probe;
        probe.network = network;
        probe.host = parsed->spec.host.text();
        probe.destination_port = parsed->spec.port;
        chained = adapter.inner_for(probe) != nullptr;
      }
      if (chained || !server_is_ip_literal(adapter_server(adapter)))
        return invalid_document(
            fmt::format("dns.proxy-server-nameserver-policy: proxy '{}' needs independent bootstrap; use an "
                        "unchained IP-literal node or an untagged nameserver (hostname nodes and groups can "
                        "re-enter the node resolver)",
                        tag));
    }
  }
  return {};
}

}  // namespace koru_config::dns_parser
