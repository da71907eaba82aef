// "proxy-groups" entries into checked group records and, through the group
// builders, into running groups.

#include "graph/proxy_group_parser.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <koru_common/log.hpp>
#include "graph/group_builders.hpp"
#include "proxies/proxy_parser.hpp"
#include "config_fail.hpp"

namespace koru_config {

using koru_common::AdapterPtr;
using koru_common::AdapterType;
using koru_common::fail;
using koru_common::Result;

namespace {

constexpr std::array<std::string_view, kGroupKindCount> kKindWords = {"select", "url-test", "fallback",
                                                                      "load-balance", "relay"};
constexpr std::uint16_t kDefaultTolerance = 150;

bool is_set(const std::optional<bool>& flag) { return flag.value_or(false); }

AdapterPtr find_adapter(const AdapterRegistry& registry, std::string_view name) {
  const auto it = registry.find(name);
  return it == registry.end() ? nullptr : it->second;
}

void warn(std::string message, std::string_view group) {
  koru_common::log::warn(proxy_parser::kTarget, message, {{"group", std::string(group)}});
}

Result<LoadBalanceStrategy, ConfigError> read_strategy(const std::optional<std::string>& strategy) {
  if (!strategy || *strategy == "round-robin") return LoadBalanceStrategy::RoundRobin;
  if (strategy->empty() || *strategy == "consistent-hashing") return LoadBalanceStrategy::ConsistentHashing;
  return invalid_document(fmt::format(
      "load-balance: unknown strategy '{}'; valid values: 'round-robin' (default), 'consistent-hashing'.",
      *strategy));
}

bool has_provider_fields(const GroupEntry& entry) {
  return (entry.use && !entry.use->empty()) || is_set(entry.include_all) ||
         is_set(entry.include_all_providers) || entry.filter || entry.exclude_filter || entry.exclude_type;
}

Result<void, ConfigError> check_relay_members(const GroupEntry& entry, std::span<const AdapterPtr> members) {
  if (members.empty()) {
    return invalid_document(fmt::format(
        "relay group '{}': proxies list is empty; relay requires at least 2 proxies.{}", entry.name,
        has_provider_fields(entry)
            ? " Provider fields ('use'/'include-all*') do not supply relay members — relay chains come from "
              "'proxies'/'include-all-proxies' only."
            : ""));
  }
  if (members.size() == 1) {
    return invalid_document(fmt::format(
        "relay group '{}': proxies list has {} entry; relay requires at least 2 proxies — for a single proxy "
        "use a 'select' group, or a 'direct' proxy",
        entry.name, members.size()));
  }
  for (const auto& member : members) {
    if (member->rematch_target()) {
      return invalid_document(fmt::format(
          "relay group '{}': member '{}' is a rematch control outbound — it cannot be a relay transport hop",
          entry.name, member->name()));
    }
  }
  return {};
}

void warn_relay_provider_fields(const GroupEntry& entry) {
  auto say = [&](std::string_view key) {
    warn(fmt::format("relay: '{}' is not used by relay groups and will be ignored; relay members come from "
                     "'proxies'/'include-all-proxies' only.",
                     key),
         entry.name);
  };
  if (entry.use && !entry.use->empty()) say("use");
  if (is_set(entry.include_all)) say("include-all");
  if (is_set(entry.include_all_providers)) say("include-all-providers");
  if (entry.filter) say("filter");
  if (entry.exclude_filter) say("exclude-filter");
  if (entry.exclude_type) say("exclude-type");
}

}  // namespace

std::string_view to_string(GroupKind kind) noexcept { return kKindWords[static_cast<std::size_t>(kind)]; }

std::optional<GroupKind> group_kind_from_str(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kKindWords.size(); ++i) {
    if (kKindWords[i] == text) return static_cast<GroupKind>(i);
  }
  return std::nullopt;
}

ProxyProvider::ProxyList GroupProviderUse::current_members() const {
  ProxyProvider::ProxyList all = provider->proxies();
  if (!filter) return all;
  auto kept = std::make_shared<std::vector<AdapterPtr>>();
  for (const auto& member : *all) {
    if (filter->keeps(member->name(), member->adapter_type())) kept->push_back(member);
  }
  return kept;
}

std::string_view default_test_url() noexcept { return "https://www.gstatic.com/generate_204"; }

std::string dump(const GroupOptions& o) {
  nlohmann::ordered_json j;
  j["kind"] = to_string(o.kind);
  j["name"] = o.name;
  auto& members = j["members"] = nlohmann::ordered_json::array();
  for (const auto& m : o.members) members.push_back(std::string(m->name()));
  auto& providers = j["providers"] = nlohmann::ordered_json::array();
  for (const auto& p : o.providers) {
    providers.push_back(std::string(p.provider->name()) + (p.filter ? " (filtered)" : ""));
  }
  switch (o.kind) {
    case GroupKind::UrlTest:
      j["tolerance"] = o.tolerance;
      [[fallthrough]];
    case GroupKind::Fallback:
      j["url"] = o.url;
      j["expected-status"] = o.expected_status;
      break;
    case GroupKind::LoadBalance:
      j["url"] = o.url;
      j["expected-status"] = o.expected_status;
      j["strategy"] = o.strategy == LoadBalanceStrategy::RoundRobin ? "round-robin" : "consistent-hashing";
      break;
    default:
      break;
  }
  if (!o.meta.icon.empty()) j["icon"] = o.meta.icon;
  if (o.meta.hidden) j["hidden"] = true;
  if (o.context) j["context"] = true;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void GroupBuilderRegistry::set(GroupKind kind, GroupBuilder builder) {
  std::unique_lock lock(mu_);
  builders_[static_cast<std::size_t>(kind)] = std::move(builder);
}

GroupBuilder GroupBuilderRegistry::find(GroupKind kind) const {
  std::shared_lock lock(mu_);
  return builders_[static_cast<std::size_t>(kind)];
}

GroupBuilderRegistry& GroupBuilderRegistry::global() {
  static GroupBuilderRegistry& registry = []() -> GroupBuilderRegistry& {
    static GroupBuilderRegistry r;
    group_builders::install(r);
    return r;
  }();
  return registry;
}

namespace proxy_group_parser {

Result<std::optional<MemberFilter>, ConfigError> compile_member_filter(const GroupEntry& entry) {
  auto filter = filter::reject_lookaround("filter", entry.filter);
  if (!filter) return fail(std::move(filter.error()));
  auto exclude = filter::reject_lookaround("exclude-filter", entry.exclude_filter);
  if (!exclude) return fail(std::move(exclude.error()));
  std::vector<std::string> words;
  if (entry.exclude_type) words = filter::collect_patterns(*entry.exclude_type);
  if (!*filter && !*exclude && words.empty()) return std::optional<MemberFilter>();
  return std::optional<MemberFilter>(MemberFilter{std::move(*filter), std::move(*exclude), std::move(words)});
}

void warn_ignored_health_keys(std::string_view kind, std::string_view group, const GroupEntry& entry) {
  auto say = [&](std::string_view key) {
    const std::string_view note =
        key == "tolerance" ? " (`tolerance` is a `url-test`-only field)"
                           : " (these keys apply to url-test, fallback and load-balance groups only)";
    warn(fmt::format("{0}: '{1}' is not used by {0} groups and will be ignored.{2}", kind, key, note), group);
  };
  if (entry.url) say("url");
  if (entry.interval) say("interval");
  if (entry.lazy) say("lazy");
  if (entry.tolerance) say("tolerance");
  if (entry.expected_status) say("expected-status");
}

GroupDisplayMeta group_display_meta(const GroupEntry& entry) {
  return GroupDisplayMeta{entry.icon.value_or(std::string()), entry.hidden.value_or(false)};
}

std::vector<std::string> selectable_adapter_names(const AdapterRegistry& registry) {
  std::vector<std::string> names;
  for (const auto& [name, adapter] : registry) {
    switch (adapter->adapter_type()) {
      case AdapterType::RejectDrop:
      case AdapterType::Pass:
      case AdapterType::PassRule:
      case AdapterType::Compatible:
        continue;
      default:
        names.push_back(name);
    }
  }
  return names;
}

std::vector<std::pair<std::string, AdapterPtr>> collect_named_adapters(const std::set<std::string>& names,
                                                                       const AdapterRegistry& registry) {
  std::vector<std::pair<std::string, AdapterPtr>> out;
  for (const auto& name : names) {
    if (auto adapter = find_adapter(registry, name)) out.emplace_back(name, std::move(adapter));
  }
  return out;
}

Result<GroupOptions, ConfigError> read_proxy_group(const GroupEntry& entry, const AdapterRegistry& registry,
                                                   std::span<const AdapterPtr> all_proxies, bool strict,
                                                   const ProxyProviderMap& providers,
                                                   std::optional<GroupContext> context) {
  GroupOptions out;
  out.name = entry.name;

  if (is_set(entry.include_all_proxies)) out.members.assign(all_proxies.begin(), all_proxies.end());
  if (entry.proxies) {
    for (const auto& member : *entry.proxies) {
      if (auto adapter = find_adapter(registry, member)) {
        out.members.push_back(std::move(adapter));
      } else if (strict) {
        return strict_refusal(fmt::format("group '{}' references unknown proxy '{}'", entry.name, member));
      } else {
        warn(fmt::format("Proxy '{}' not found for group '{}', skipping", member, entry.name), entry.name);
      }
    }
  }

  auto compiled = compile_member_filter(entry);
  if (!compiled)
    return fail(std::move(compiled.error()).with_context(fmt::format("group '{}': ", entry.name)));
  MemberFilterPtr member_filter;
  if (*compiled) member_filter = std::make_shared<const MemberFilter>(std::move(**compiled));

  if (is_set(entry.include_all) || is_set(entry.include_all_providers)) {
    for (const auto& [name, provider] : providers) out.providers.push_back({provider, member_filter});
  } else if (entry.use) {
    std::set<std::string_view> seen;
    for (const auto& name : *entry.use) {
      if (!seen.insert(name).second) continue;
      const auto it = providers.find(name);
      if (it == providers.end()) {
        if (strict && entry.type != "relay") {
          return strict_refusal(fmt::format("group '{}' references unknown provider '{}'", entry.name, name));
        }
        warn(fmt::format("proxy-provider '{}' not found for group '{}', skipping", name, entry.name),
             entry.name);
        continue;
      }
      out.providers.push_back({it->second, member_filter});
    }
  }

  if (out.members.empty() && out.providers.empty()) {
    return invalid_document(fmt::format("group '{}' has no valid proxies or providers", entry.name));
  }

  const auto kind = group_kind_from_str(entry.type);
  if (!kind) return invalid_document(fmt::format("unsupported group type: {}", entry.type));
  out.kind = *kind;
  out.meta = group_display_meta(entry);

  switch (*kind) {
    case GroupKind::Select:
      warn_ignored_health_keys("select", entry.name, entry);
      out.context = std::move(context);
      break;
    case GroupKind::UrlTest:
      out.tolerance = entry.tolerance.value_or(kDefaultTolerance);
      [[fallthrough]];
    case GroupKind::Fallback:
      out.url = entry.url.value_or(std::string(default_test_url()));
      out.expected_status = entry.expected_status.value_or(std::string());
      out.interval = entry.interval;
      out.lazy = entry.lazy.value_or(true);
      out.context = std::move(context);
      break;
    case GroupKind::LoadBalance: {
      auto strategy = read_strategy(entry.strategy);
      if (!strategy) return fail(std::move(strategy.error()));
      out.strategy = *strategy;
      out.url = entry.url.value_or(std::string(default_test_url()));
      out.expected_status = entry.expected_status.value_or(std::string());
      out.interval = entry.interval;
      out.lazy = entry.lazy.value_or(true);
      break;
    }
    case GroupKind::Relay: {
      if (auto checked = check_relay_members(entry, out.members); !checked)
        return fail(std::move(checked.error()));
      warn_ignored_health_keys("relay", entry.name, entry);
      warn_relay_provider_fields(entry);
      out.providers.clear();
      break;
    }
  }
  return out;
}

Result<AdapterPtr, ConfigError> parse_proxy_group(const GroupEntry& entry, const AdapterRegistry& registry,
                                                  std::span<const AdapterPtr> all_proxies, bool strict,
                                                  const ProxyProviderMap& providers,
                                                  std::optional<GroupContext> context) {
  auto options = read_proxy_group(entry, registry, all_proxies, strict, providers, std::move(context));
  if (!options) return fail(std::move(options.error()));
  const GroupBuilder builder = GroupBuilderRegistry::global().find(options->kind);
  if (!builder) {
    return not_in_build(fmt::format("group '{}': group type '{}' is not compiled into this build",
                                    options->name, to_string(options->kind)));
  }
  auto built = builder(*options);
  if (!built) return invalid_document(std::move(built.error()));
  return std::move(*built);
}

}  // namespace proxy_group_parser
}  // namespace koru_config
