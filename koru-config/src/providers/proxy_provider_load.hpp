#pragma once
// Loading proxy providers: a payload applied to a provider (members, cache
// file, subscription side file), one load from the file or the URL with the
// cache as fallback, and the creation and first load of every provider of a
// configuration at start.
//
//   auto applied = co_await proxy_provider::fetch_with_cache_fallback(provider, strict, true, false);
//   // true: a document applied; false: the failure was logged; error: strict "file" refusal
//
// Events go to the target kTarget; update outcomes are also published as core
// events of kind "proxy-provider.update".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/adapter.hpp>
#include <koru_common/result.hpp>
#include <koru_config/config_error.hpp>
#include "document/yaml_values.hpp"
#include "internal_http/internal_http.hpp"
#include "providers/provider_services.hpp"
#include "providers/proxy_provider.hpp"

namespace koru_config::proxy_provider {

// The figures of a "subscription-userinfo" text ("upload=1; download=2; ...");
// none when no figure was found. Never fails.
std::optional<SubscriptionInfo> parse_subscription_info(std::string_view text);
// The side file's one line: "upload=U; download=D; total=T; expire=E".
std::string subscription_info_text(const SubscriptionInfo& info);

// SipHash-1-3 with zero keys over the text followed by the byte 0xFF.
std::uint64_t payload_hash(std::string_view text);

// Every (name, value) pair of a "header" mapping, one per value, stably
// sorted by name bytes.
internal_http::Headers provider_header_pairs(const std::optional<yaml_tree::HeaderMap>& header);

// Where an applied payload came from: the cache (not fetched), or a file or
// download (fetched, with the figures the response announced, if any).
struct FetchedInfo {
  bool fetched = false;
  std::optional<SubscriptionInfo> info;
};

// Parses and commits a payload. True when the members were replaced; false
// when the payload equals the last one applied (same hash and strict flag,
// no ECH lookups pending), in which case nothing is parsed or written and
// only changed subscription figures are stored and their side file
// rewritten. A fetched payload is written to the cache file.
asio::awaitable<koru_common::Result<bool, ConfigError>> apply_payload(ProxyProviderPtr provider,
                                                                      std::string text, FetchedInfo fetched,
                                                                      bool check_only, bool publish_update);

// The download proxy of a provider: none for a direct download (no name, or
// "direct" in any case); errors "download proxy name is blank — expected a
// proxy/group name or DIRECT" and "download proxy '{}' is not a known proxy or
// group".
koru_common::Result<koru_common::AdapterPtr, std::string> resolve_download_proxy(
    const ProxyRegistryPtr& registry, const std::optional<std::string>& name);

// One load: download (falling back to the cache) or read the file, then
// apply. False when nothing applied (logged). The error, only in strict
// mode and only for a "file" provider, is "proxy-provider '{}': {}" for a
// document that does not apply and "proxy-provider '{}': failed to read {}:
// {}" for one that cannot be read.
asio::awaitable<koru_common::Result<bool, ConfigError>> fetch_with_cache_fallback(ProxyProviderPtr provider,
                                                                                  bool strict,
                                                                                  bool publish_update,
                                                                                  bool check_only);

// Gives an "http" provider the members of its cache file; true when applied.
asio::awaitable<bool> load_from_cache(ProxyProviderPtr provider);

// Every provider of the start: built, then loaded from its file, its cache,
// or a first download that runs beside the others and is waited for. A
// provider loaded from a cache older than its "interval" (any age without
// one) also starts one background download on a runtime of its own, which
// the call does not wait for.
asio::awaitable<koru_common::Result<ProxyProviderMap, ConfigError>> create_all(
    providers::ProxyProviderStart start);

// Loads again, in the running core, the providers whose download proxy could
// not be resolved at their first load (the route registry now holds it).
asio::awaitable<void> reload_unresolved(const ProxyProviderMap& providers);

// The validation pass's runners: each drives its operation on a temporary
// runtime of its own, blocking the calling thread (never one that drives a
// runtime).
koru_common::Result<bool, ConfigError> fetch_blocking(const ProxyProviderPtr& provider, bool strict);
koru_common::Result<void, ConfigError> apply_payload_blocking(const ProxyProviderPtr& provider,
                                                              std::string payload);

// The download client's limits for provider downloads (production defaults;
// tests hand short ones and their test CA).
void set_download_limits(internal_http::Limits limits);
internal_http::Limits download_limits();

// Waits until every background download started by create_all has ended.
void wait_background_refreshes();

}  // namespace koru_config::proxy_provider
