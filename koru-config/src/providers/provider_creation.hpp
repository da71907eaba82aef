#pragma once
// The proxy providers of one validation pass: which providers of the previous
// configuration carry over unchanged, the entry checks and the build of new
// ones, the dialer-proxy names that provider nodes declare, and the on-disk
// paths of "file" and "http" providers.
//
//   std::vector<std::pair<std::string, std::string>> failures;
//   auto providers = provider_creation::create_providers({config, provider_dir, previous, ...}, failures);
//   if (!providers) return fail(providers.error());
//
// Warnings go to the target "koru_config" with the field "message".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <koru_common/resolver_slot.hpp>
#include <koru_common/result.hpp>
#include <koru_config/config_error.hpp>
#include "graph/adapter_registry.hpp"
#include "document/raw_config.hpp"
#include "providers/proxy_provider.hpp"

namespace koru_config::provider_creation {

// The provider types an entry may name.
inline constexpr std::string_view kHttp = "http";
inline constexpr std::string_view kFile = "file";

// What an entry's type needs, the type compared exactly: "http" a "url",
// "file" a "path"; a proxy provider has no other type (an "inline" one
// included). Errors: "unknown proxy-provider type '{}'" (as written), "http
// proxy-provider requires 'url'", "file proxy-provider requires 'path'".
koru_common::Result<void, ConfigError> check_entry(const RawProxyProvider& entry);

// A new provider: the entry check, then the build (filters compiled).
koru_common::Result<ProxyProviderPtr, ConfigError> build(std::string name, const RawProxyProvider& entry,
                                                         const ProviderEnvironment& env);

// The warning of a provider entry that could not be built: "failed to create
// proxy-provider '{}': {}". The first load and every validation pass build
// the entries; the load reports the same finding once.
void warn_create_failed(std::string_view name, std::string_view error);

struct CreationInputs {
  const RawConfig& config;
  std::optional<std::filesystem::path> provider_dir;
  const ProxyProviderMap& previous;  // the providers of the configuration that ran before
  ProxyRegistryPtr registry;
  koru_common::ResolverSlotPtr dns_slot;
};

using FailureList = std::vector<std::pair<std::string, std::string>>;  // (name, error)

// The providers of "proxy-providers", in byte order of their names: a previous
// provider that can serve its entry unchanged is kept as the same object; a
// new one is built (failures: strict mode ends with the strict refusal
// "proxy-provider '{}' failed to load (strict mode): {}", otherwise a warning "failed to create
// proxy-provider '{}': {}" and an entry in `failures`) and given its first
// content by the provider layer (providers::ProviderServices): a file or
// inline provider loads at once, on a thread of its own; an http provider
// starts empty, or with the payload of the previous provider when only the
// client fingerprint changed.
koru_common::Result<ProxyProviderMap, ConfigError> create_providers(const CreationInputs& in,
                                                                    FailureList& failures);

// The dialer-proxy names that the nodes of each provider declare, against the
// built adapters: a control/resolver leaf ends the pass ("proxy-provider '{}':
// dialer-proxy '{}' is a control/resolver leaf — it cannot carry a dialer
// front"); a name the map does not hold is a warning.
koru_common::Result<void, ConfigError> check_dialer_names(const ProxyProviderMap& providers,
                                                          const AdapterRegistry& adapters);

// The on-disk paths of the "file" and "http" providers (an "http" provider
// without "path" under "provider_<name>.yaml") checked against the provider
// directory, in byte order of the names; "proxy-provider '{}': {}" for the
// first refused one. Without a directory nothing is checked.
std::optional<ConfigError> provider_cache_path(const RawProxyProviders& providers,
                                               const std::optional<std::filesystem::path>& provider_dir);

}  // namespace koru_config::provider_creation
