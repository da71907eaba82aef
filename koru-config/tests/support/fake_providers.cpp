#include "support/fake_providers.hpp"

#include <fmt/format.h>

#include "providers/provider_creation.hpp"
#include <koru_rules/geosite.hpp>
#include <koru_rules/ip_set.hpp>
#include <koru_rules/rule_set.hpp>

namespace koru_config::test_support {
namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

FixedRuleProvider::FixedRuleProvider(std::string name, koru_rules::RuleSetBehavior behavior,
                                     const std::vector<std::string>& lines,
                                     const koru_rules::RuleContext& context)
    : FixedRuleProvider(std::move(name), behavior,
                        koru_rules::rule_set::build_from_payload(behavior, lines, context)) {}

void FakeProviderServices::record(const std::string& operation) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back(operation);
  }
  if (hook) hook(operation);
}

std::optional<ConfigError> FakeProviderServices::failure_of(const std::string& operation) const {
  auto found = failures.find(operation);
  if (found == failures.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> FakeProviderServices::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

koru_common::Result<providers::GeodataSettings, ConfigError> FakeProviderServices::resolve_settings(
    const RawConfig&) {
  record("resolve_settings");
  if (auto failed = failure_of("resolve_settings")) return koru_common::fail(std::move(*failed));
  providers::GeodataSettings settings;
  settings.geoip_path = "/nonexistent/Country.mmdb";
  return settings;
}

std::vector<std::string> FakeProviderServices::default_files(const providers::GeodataSettings&,
                                                             const GeodataNeeds&) {
  record("default_files");
  return {};
}

asio::awaitable<void> FakeProviderServices::auto_update_task(providers::GeodataUpdate update) {
  record(fmt::format("auto_update_task lines={} early={}", update.rule_lines.size(),
                     update.adapters != nullptr));
  co_return;
}

koru_common::Result<koru_rules::RuleContext, ConfigError> FakeProviderServices::load_matchers(
    const RawConfig&, const providers::GeodataSettings&, const providers::RulePayloadSet&) {
  record("load_matchers");
  if (auto failed = failure_of("load_matchers")) return koru_common::fail(std::move(*failed));
  koru_rules::RuleContext context;
  auto geoip = std::make_shared<koru_rules::GeoIpIndex>();
  koru_rules::IpRangeSetBuilder cn;
  cn.push_v4(0x01000000u, 8);  // 1.0.0.0/8
  geoip->insert("CN",
                std::make_shared<const koru_rules::IpRangeSet>(koru_rules::IpRangeSet::build(std::move(cn))));
  context.geoip_index = std::move(geoip);
  auto geosite = std::make_shared<koru_rules::GeoSiteSets>();
  geosite->add_domain("cn", "+.cn.example");
  geosite->add_domain("private", "+.lan");
  geosite->add_domain("category-ads-all", "+.ads.example");
  geosite->add_domain("geolocation-!cn", "+.global.example");
  context.geosite = std::move(geosite);
  return context;
}

void FakeProviderServices::parse_modes(const RawConfig&, const RawGeodata* block) {
  record(block ? "parse_modes block" : "parse_modes");
}

asio::awaitable<koru_common::Result<ProxyProviderMap, ConfigError>> FakeProviderServices::create_all(
    providers::ProxyProviderStart start) {
  record(fmt::format("create_all {}", start.entries ? start.entries->size() : 0));
  if (auto failed = failure_of("create_all")) co_return koru_common::fail(std::move(*failed));
  ProviderEnvironment env;
  env.strict = start.strict;
  env.ipv6 = start.ipv6;
  env.global_client_fingerprint = start.global_client_fingerprint;
  env.registry = start.published;
  env.dns_slot = start.dns_slot;
  env.provider_dir = start.home_dir;
  ProxyProviderMap out;
  for (const auto& [name, entry] : *start.entries) {
    auto built = provider_creation::build(name, entry, env);
    if (!built) co_return koru_common::fail(std::move(built.error()));
    out.emplace(name, std::move(*built));
  }
  co_return out;
}

koru_common::Result<void, ConfigError> FakeProviderServices::blocking_initial_load(const ProxyProviderPtr&,
                                                                                   const std::string& name,
                                                                                   bool) {
  record("initial_load " + name);
  return {};
}

koru_common::Result<void, ConfigError> FakeProviderServices::blocking_reparse_payload(
    const ProxyProviderPtr& provider, std::string payload) {
  record(fmt::format("reparse {} ({} bytes)", provider->name(), payload.size()));
  return {};
}

koru_common::Result<void, ConfigError> FakeProviderServices::find_entry(
    const RawRuleProviders&, const std::optional<std::filesystem::path>&) {
  record("find_entry");
  return {};
}

providers::RulePayloadSet FakeProviderServices::load_all(const providers::RulePayloadLoad& load) {
  record("load_all");
  last_user_agent = load.user_agent;
  last_egress = load.egress ? std::string(load.egress->name()) : std::string("-");
  providers::RulePayloadSet set;
  for (const auto& [name, bytes] : payload_bytes) set[name].bytes = bytes;
  return set;
}

koru_common::Result<providers::RuleProviderMap, ConfigError> FakeProviderServices::fetch_all(
    const providers::RuleProviderFetch& fetch) {
  record("fetch_all");
  if (auto failed = failure_of("fetch_all")) return koru_common::fail(std::move(*failed));
  providers::RuleProviderMap out;
  for (const auto& [name, entry] : *fetch.entries) {
    auto behavior = entry.behavior == "ipcidr"      ? koru_rules::RuleSetBehavior::IpCidr
                    : entry.behavior == "classical" ? koru_rules::RuleSetBehavior::Classical
                                                    : koru_rules::RuleSetBehavior::Domain;
    std::vector<std::string> lines;
    if (entry.payload) {
      lines = *entry.payload;
    } else if (auto found = fetch.payloads->find(name);
               found != fetch.payloads->end() && found->second.bytes) {
      lines = split_lines(*found->second.bytes);
    }
    auto set = koru_rules::rule_set::build_from_payload(behavior, lines, *fetch.matchers);
    out.emplace(name, std::make_shared<FixedRuleProvider>(name, behavior, std::move(set)));
  }
  return out;
}

ScopedProviderServices::ScopedProviderServices() { providers::set_provider_services(services_); }
ScopedProviderServices::~ScopedProviderServices() { providers::set_provider_services(nullptr); }

}  // namespace koru_config::test_support
