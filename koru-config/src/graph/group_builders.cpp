/*
 * Turns parsed group options into running group adapters. install registers `build` for each group
 * kind and gives the proxy graph a way to reach a group's chain health, so it has to run before
 * groups are built through the registry. `build` picks the class by kind and, except for relays,
 * passes it the settings made by settings_of.
 */
#include "graph/group_builders.hpp"

#include <koru_common/group_scope.hpp>
#include <koru_proxy/groups.hpp>
#include "graph/proxy_graph.hpp"

namespace koru_config::group_builders {

using koru_common::AdapterPtr;
using koru_common::Result;

namespace {

koru_proxy::GroupSettings settings_of(const GroupOptions& options) {
  koru_proxy::GroupSettings s;
  s.name = options.name;
  s.members = options.members;
  for (const auto& use : options.providers) {
    // Captures `use` by value so the callback can outlive `options`. The list is read afresh on
    // each call, so provider updates show up, and a null list counts as empty.
    s.providers.push_back([use]() -> std::vector<AdapterPtr> {
      const auto list = use.current_members();
      return list ? *list : std::vector<AdapterPtr>{};
    });
  }
  s.probe.url = options.url;
  s.probe.expected_status = options.expected_status;
  // Without an interval the default of the probe settings stays.
  if (options.interval) s.probe.interval = std::chrono::seconds(*options.interval);
  s.probe.lazy = options.lazy;
  s.tolerance = options.tolerance;
  s.consistent_hashing = options.strategy == LoadBalanceStrategy::ConsistentHashing;
  if (options.context) s.selections = options.context->selections;
  s.icon = options.meta.icon;
  s.hidden = options.meta.hidden;
  return s;
}

}  // namespace

Result<AdapterPtr, std::string> build(const GroupOptions& options) {
  switch (options.kind) {
    case GroupKind::Select:
      return AdapterPtr(std::make_shared<koru_proxy::Selector>(settings_of(options)));
    case GroupKind::UrlTest:
      return AdapterPtr(std::make_shared<koru_proxy::UrlTest>(settings_of(options)));
    case GroupKind::Fallback:
      return AdapterPtr(std::make_shared<koru_proxy::Fallback>(settings_of(options)));
    case GroupKind::LoadBalance:
      return AdapterPtr(std::make_shared<koru_proxy::LoadBalance>(settings_of(options)));
    case GroupKind::Relay: {
      // A relay takes only its name and members, with no providers or probe, and is the one kind
      // whose creation can fail.
      auto relay = koru_proxy::RelayGroup::create(options.name, options.members);
      if (!relay) return koru_common::fail(std::move(relay.error()));
      return AdapterPtr(std::move(*relay));
    }
  }
  return koru_common::fail(std::string("unknown group kind"));
}

void install(GroupBuilderRegistry& registry) {
  // Relies on the GroupKind values running from 0 to kGroupKindCount - 1 without gaps.
  for (std::size_t i = 0; i < kGroupKindCount; ++i) registry.set(static_cast<GroupKind>(i), build);
  proxy_graph::set_chain_health_query([](const AdapterPtr& adapter) -> koru_common::chain_health::ChainHealth* {
    const koru_common::GroupOutbound* group = koru_common::as_group(adapter.get());
    // Adapters that are not groups have no chain health, which the query reports as null.
    return group == nullptr ? nullptr : group->chain_health();
  });
}

}  // namespace koru_config::group_builders
