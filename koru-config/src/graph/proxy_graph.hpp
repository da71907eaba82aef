#pragma once
// The proxy and group graph of a configuration: the built-in targets, every
// "proxies" entry, the "dialer-proxy" links between them, the "proxy-groups"
// built in dependency passes, and the automatic "GLOBAL" selector, in one
// AdapterRegistry. The builder keeps no state between calls; the first failure
// is the one error and leaves nothing behind.

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <koru_common/chain_health.hpp>
#include <koru_common/resolver_slot.hpp>
#include <koru_common/result.hpp>
#include "graph/adapter_registry.hpp"
#include "graph/proxy_group_parser.hpp"
#include "providers/proxy_provider.hpp"
#include "document/raw_config.hpp"
#include "proxies/proxy_parser.hpp"

namespace koru_config::proxy_graph {

inline constexpr std::string_view kTarget = "koru_config";
inline constexpr std::uint64_t kDurationCeiling = 315360000;  // seconds (3650 days)
// Prefix of the dialer-proxy name given to nodes whose value is malformed.
inline constexpr std::string_view kMalformedMarker = "__malformed_dialer_proxy__";

struct ProxyGraph {
  AdapterRegistry adapters;
  std::set<std::string> placeholders;  // names bound to an unavailable placeholder
};

struct GraphInputs {
  const RawConfig& config;
  proxy_parser::SharedResolver resolver;  // none in the runtime task
  const ProxyProviderMap& providers;
  std::optional<GroupContext> context;
  ProxyRegistryPtr registry;  // dialer links keep a weak handle to it
  koru_common::ResolverSlotPtr dns_slot;
  bool strict = false;
};

koru_common::Result<ProxyGraph, std::string> build_proxy_graph(const GraphInputs& inputs);

struct GraphLayer {
  AdapterRegistry adapters;
  ProxyRegistryPtr registry;
};

// The graph as the runtime assembly builds it: nothing when the document has
// neither proxies nor groups; otherwise a fresh registry slot filled with the
// map, a copy stored in `published` as well.
koru_common::Result<std::optional<GraphLayer>, std::string> build_proxy_graph_task(
    const RawConfig& config, const ProxyProviderMap& providers, const std::optional<GroupContext>& context,
    const ProxyRegistryPtr& published, const koru_common::ResolverSlotPtr& dns_slot);

// The chain-health table of a group target, or none; the group layer installs
// the query. Without one, dialer links register with no table.
using ChainHealthQuery =
    std::function<koru_common::chain_health::ChainHealth*(const koru_common::AdapterPtr&)>;
void set_chain_health_query(ChainHealthQuery query);

// ---- Pieces, exposed for the tests ---------------------------------------------

struct DialerLink {
  std::string node;
  std::string dialer_proxy;
  friend bool operator==(const DialerLink&, const DialerLink&) = default;
};

struct DialerLinks {
  std::vector<DialerLink> links;                          // collection order (last entry first)
  std::unordered_map<std::size_t, std::string> by_index;  // entry index to dialer-proxy name
};

// Collects the links of "proxies" and refuses self links and cycles.
koru_common::Result<DialerLinks, std::string> collect_dialer_links(std::span<const RawProxy> proxies,
                                                                   bool strict);

// Refuses a link whose target can reach its own node again through group
// membership or further links.
koru_common::Result<void, std::string> check_dialer_route_back(std::span<const DialerLink> links,
                                                               std::span<const RawProxyGroup> groups,
                                                               const AdapterRegistry& registry,
                                                               const std::vector<std::string>& proxy_names);

}  // namespace koru_config::proxy_graph
