#pragma once
// The adapters of one configuration by name: every outbound the tunnel can
// route to (built-in targets, proxies, groups), and the load's shared proxy
// registry that running dialer chains look their targets up in.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <koru_common/adapter.hpp>
#include <koru_common/proxy_registry.hpp>
#include <koru_common/result.hpp>

namespace koru_config {

// Name to adapter; names compare as exact bytes and iterate in byte order.
using AdapterRegistry = std::map<std::string, koru_common::AdapterPtr, std::less<>>;

// The names of a registry in byte order.
std::vector<std::string> sorted_names(const AdapterRegistry& registry);

// The shared registry of one load. Dialer chains keep a weak handle and look
// their target up by name when they dial.
using ProxyRegistry = koru_common::ProxyRegistry;
using ProxyRegistryPtr = std::shared_ptr<ProxyRegistry>;
using ProxyRegistryWeak = std::weak_ptr<const ProxyRegistry>;

// Stores every entry of `adapters` into `registry`.
void publish(ProxyRegistry& registry, const AdapterRegistry& adapters);

// The adapter registered under `name`, or
// "dialer-proxy '<name>': registry generation dropped (config reloaded mid-dial)" /
// "dialer-proxy '<name>' is not in the proxy registry".
koru_common::Result<koru_common::AdapterPtr, std::string> proxy_registry_lookup(
    const ProxyRegistryWeak& registry, std::string_view name);

}  // namespace koru_config
