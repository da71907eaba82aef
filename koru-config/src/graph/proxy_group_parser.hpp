#pragma once
// Proxy groups from "proxy-groups" entries. An entry is read into a checked
// GroupOptions record: its members (all proxies of the document, the names
// under "proxies"), its providers with their member filter, the settings of
// its kind and its display hints. The record then goes to the group builder
// registered for its kind; the group implementations register theirs at
// start-up, and a kind without a builder fails the entry with
// "group '{}': group type '{}' is not compiled into this build".
//
// Warnings are log events at WARN with the target proxy_parser::kTarget.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <koru_common/adapter.hpp>
#include <koru_common/result.hpp>
#include <koru_common/selection_store.hpp>
#include "graph/adapter_registry.hpp"
#include "graph/filter.hpp"
#include "providers/proxy_provider.hpp"
#include "document/blocks/section_proxy_group.hpp"
#include <koru_config/config_error.hpp>

namespace koru_config {

using GroupEntry = RawProxyGroup;

enum class GroupKind : std::uint8_t { Select, UrlTest, Fallback, LoadBalance, Relay };
inline constexpr std::size_t kGroupKindCount = 5;

// "select", "url-test", "fallback", "load-balance", "relay".
std::string_view to_string(GroupKind kind) noexcept;
// Exact, case-sensitive.
std::optional<GroupKind> group_kind_from_str(std::string_view text) noexcept;

struct GroupDisplayMeta {
  std::string icon;  // bytes of "icon"; empty when absent
  bool hidden = false;
};

// A provider a group draws members from: the provider's own list when
// `filter` is null, otherwise a view of the provider through the filter.
struct GroupProviderUse {
  ProxyProviderPtr provider;
  MemberFilterPtr filter;

  // The members the group sees now: the provider's current list, or the
  // part of it the filter keeps (a snapshot, in list order).
  ProxyProvider::ProxyList current_members() const;
};

// What the configuration build hands every group: the saved-selection store
// and the build's shared group state, both owned by the group side.
struct GroupContext {
  koru_common::SelectionHandlePtr selections;
  std::shared_ptr<void> shared_state;
};

enum class LoadBalanceStrategy : std::uint8_t { RoundRobin, ConsistentHashing };

// A checked group entry. Fields a kind does not use keep their defaults:
// tolerance is the url-test tolerance; url and expected_status belong to
// url-test, fallback and load-balance; strategy to load-balance; context to
// select, url-test and fallback. A relay group's members are its chain, in
// order, and it has no providers.
struct GroupOptions {
  GroupKind kind = GroupKind::Select;
  std::string name;
  std::vector<koru_common::AdapterPtr> members;
  std::vector<GroupProviderUse> providers;
  std::uint16_t tolerance = 0;
  std::string url;
  std::string expected_status;
  std::optional<std::uint64_t> interval;  // seconds, as written; url-test, fallback, load-balance
  bool lazy = true;  // probes only when used, unless the entry says "lazy: false"
  LoadBalanceStrategy strategy = LoadBalanceStrategy::RoundRobin;
  GroupDisplayMeta meta;
  std::optional<GroupContext> context;
};

// A one-line JSON text of the record (members and providers by name).
std::string dump(const GroupOptions& options);

using GroupBuilder =
    std::function<koru_common::Result<koru_common::AdapterPtr, std::string>(const GroupOptions&)>;

// The process-wide registry starts with the core's own builders of every kind
// (graph/group_builders.hpp); a test may replace or remove them.
class GroupBuilderRegistry {
 public:
  // Replaces the builder of `kind` (an empty function removes it).
  void set(GroupKind kind, GroupBuilder builder);
  GroupBuilder find(GroupKind kind) const;
  static GroupBuilderRegistry& global();

 private:
  mutable std::shared_mutex mu_;
  std::array<GroupBuilder, kGroupKindCount> builders_{};
};

namespace proxy_group_parser {

// The checked record of one entry, without building the group. Errors:
// "group '{}' references unknown proxy '{}'" (a strict refusal), "group '{}':
// {}" (a filter that does not compile), "group '{}' references unknown
// provider '{}'" (a strict refusal, not relay), "group '{}' has no valid
// proxies or providers", "unsupported group type: {}", the load-balance
// strategy error and the relay chain errors.
koru_common::Result<GroupOptions, ConfigError> read_proxy_group(
    const GroupEntry& entry, const AdapterRegistry& registry,
    std::span<const koru_common::AdapterPtr> all_proxies, bool strict, const ProxyProviderMap& providers,
    std::optional<GroupContext> context);

// read_proxy_group, then the registered builder of the kind.
koru_common::Result<koru_common::AdapterPtr, ConfigError> parse_proxy_group(
    const GroupEntry& entry, const AdapterRegistry& registry,
    std::span<const koru_common::AdapterPtr> all_proxies, bool strict, const ProxyProviderMap& providers,
    std::optional<GroupContext> context);

// The compiled "filter", "exclude-filter" and "exclude-type"; none when all
// three are empty.
koru_common::Result<std::optional<MemberFilter>, ConfigError> compile_member_filter(const GroupEntry& entry);

// Warns about "url", "interval", "lazy", "tolerance", "expected-status" on a
// kind that does not probe.
void warn_ignored_health_keys(std::string_view kind, std::string_view group, const GroupEntry& entry);

GroupDisplayMeta group_display_meta(const GroupEntry& entry);

// The names of the registry entries a user may select (every kind but
// RejectDrop, Pass, PassRule and Compatible), in the registry's order.
std::vector<std::string> selectable_adapter_names(const AdapterRegistry& registry);

// (name, adapter) for every name of `names` that the registry holds, in the
// order of `names` (byte order).
std::vector<std::pair<std::string, koru_common::AdapterPtr>> collect_named_adapters(
    const std::set<std::string>& names, const AdapterRegistry& registry);

}  // namespace proxy_group_parser

// The connectivity-test URL of groups that name none.
std::string_view default_test_url() noexcept;

}  // namespace koru_config
