#pragma once
// Proxy providers as the configuration parsers see them, and the two provider
// operations of the parsers: building one proxy of a payload under the
// provider's dialer-proxy settings, and turning a whole payload text into the
// provider's member list.
//
// ProxyProvider holds what one "proxy-providers" entry fixes for its proxies
// (compiled filters, dialer-proxy settings, the document's ipv6, strict and
// client-fingerprint settings) and the state the payload parse writes (the
// dialer-proxy names its proxies use, the current member list). Fetching,
// caching and refreshing belong to the provider loader, which installs the
// parsed members with set_proxies().
//
// Warnings go to the target kTarget at WARN with the fields "provider" and
// "proxy" (and "error" where a failure is carried).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/adapter.hpp>
#include <koru_common/resolver_slot.hpp>
#include <koru_common/result.hpp>
#include <koru_common/sync/lock.hpp>
#include <koru_common/tcp_dialer.hpp>
#include <koru_config/config_error.hpp>
#include <koru_proxy/dialer_proxy.hpp>
#include "graph/adapter_registry.hpp"
#include "graph/filter.hpp"
#include "proxies/forwarding_adapter.hpp"
#include "document/blocks/section_providers.hpp"
#include <koru_config/providers.hpp>

namespace koru_config {

// The health-check block of a provider entry as written, as compared on
// reloads (ProviderHealthCheck is what the build resolves from it).
struct ProviderHealthCheckSettings {
  std::optional<bool> enable;
  std::optional<std::string> url;
  std::optional<std::uint64_t> interval;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> expected_status;
  std::optional<bool> lazy;
  friend bool operator==(const ProviderHealthCheckSettings&, const ProviderHealthCheckSettings&) = default;
};

// Every setting of a provider entry, compared field by field on a reload;
// the keys the reader does not know take part by their values too.
struct ProviderSettings {
  std::string type;
  std::optional<std::string> url;
  std::optional<std::string> path;
  std::optional<std::uint64_t> interval;
  std::optional<std::string> filter;
  std::optional<std::string> exclude_filter;
  std::optional<std::vector<std::string>> exclude_type;
  std::optional<ProviderHealthCheckSettings> health_check;
  std::optional<yaml_tree::HeaderMap> header;
  std::optional<bool> allow_external_plugin;
  std::optional<std::string> proxy;
  std::optional<std::string> dialer_proxy;
  std::optional<std::map<std::string, nlohmann::json>> override_;
  yaml_tree::Extra extra;

  static ProviderSettings from(const RawProxyProvider& entry);
  friend bool operator==(const ProviderSettings&, const ProviderSettings&) = default;
};

// What the configuration hands every provider it creates.
struct ProviderEnvironment {
  bool strict = false;
  bool ipv6 = false;
  std::optional<std::string> global_client_fingerprint;  // as written; normalised on use
  ProxyRegistryPtr registry;                             // the load's proxy registry
  koru_common::ResolverSlotPtr dns_slot;                 // handed to `dns` nodes
  // The provider folder: "file" paths and "http" caches live inside it. None:
  // a "file" path is taken as written and an "http" provider has no cache.
  std::optional<std::filesystem::path> provider_dir;
};

// The figures a provider's server announces with a download (bytes, and Unix
// seconds for expire); a figure not given is 0.
struct SubscriptionInfo {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint64_t total = 0;
  std::uint64_t expire = 0;
  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};

// Where a provider's document comes from: a local file, or a URL with an
// optional cache file.
enum class ProviderSource { File, Http };

// What the loader keeps on a provider between loads: the unchanged-payload
// test, the subscription figures, the time of the last member replacement,
// and the lock that orders two loads of one provider.
struct ProviderLoadState {
  std::mutex mu;                                              // guards fingerprint and subscription
  std::optional<std::pair<std::uint64_t, bool>> fingerprint;  // (payload hash, strict)
  std::optional<SubscriptionInfo> subscription;
  std::atomic<bool> ech_lookups_pending{false};
  std::atomic<bool> proxy_unresolvable{false};
  std::atomic<std::int64_t> updated_at{0};
  koru_common::sync::AsyncLock fetch_lock;  // taken through proxy_provider::FetchLock
};

class ProxyProvider {
 public:
  using ProxyList = std::shared_ptr<const std::vector<koru_common::AdapterPtr>>;

  // The build of an entry whose type check_entry passed, in this order (the
  // first error ends it; warnings go to kTarget with the fields "message"
  // and "provider"):
  //   the source: a "file" path confined to the provider folder ("proxy-provider
  //     '{}': 'path' cannot be used without a provider cache directory" without
  //     one, "proxy-provider '{}': {}" for a refused path); an "http" URL that
  //     in strict mode must parse as an absolute URL ("proxy-provider '{}':
  //     invalid url '{}' (strict mode)") and its cache, "path" or
  //     "provider_<name>.yaml" confined the same way (without a folder a
  //     "path" is ignored with a warning);
  //   "filter" and "exclude-filter" ("{key} regex error: ..."), "exclude-type";
  //   "health-check": "proxy-provider '{}': health-check {reason}" for an
  //     expected-status its grammar refuses, then the resolved check with its
  //     warnings (see ProviderHealthCheck);
  //   "proxy", "dialer-proxy" and "override.dialer-proxy": a text of blanks
  //     only is "proxy-provider '{}': malformed {key} — expected a proxy/group
  //     name" (so is an override value that is not a text); other override
  //     keys and a download proxy on a "file" provider only warn.
  static koru_common::Result<std::shared_ptr<ProxyProvider>, ConfigError> create(
      std::string name, const RawProxyProvider& entry, ProviderEnvironment env);

  const std::string& name() const noexcept { return name_; }
  const SharedRegex& filter() const noexcept { return member_filter_.filter; }
  const SharedRegex& exclude_filter() const noexcept { return member_filter_.exclude_filter; }
  const std::vector<std::string>& exclude_types() const noexcept { return member_filter_.exclude_types; }
  bool strict() const noexcept { return strict_; }
  // "override" -> "dialer-proxy" of the entry, trimmed, when a non-empty text.
  const std::optional<std::string>& override_dialer_proxy() const noexcept { return override_dialer_proxy_; }
  // The entry's own "dialer-proxy", trimmed, when non-empty.
  const std::optional<std::string>& dialer_proxy() const noexcept { return dialer_proxy_; }
  bool ipv6() const noexcept { return ipv6_; }
  bool allow_external_plugin() const noexcept { return settings_.allow_external_plugin.value_or(false); }
  // The normalised global client fingerprint of the document the provider came from.
  const std::optional<std::string>& client_fingerprint() const noexcept { return client_fingerprint_; }
  const ProviderSettings& settings() const noexcept { return settings_; }
  // The resolved "health-check" block; none when the entry has none.
  const std::optional<ProviderHealthCheck>& health_check() const noexcept { return health_check_; }
  // The proxy registry of the load that uses the provider, held weakly: the
  // registry holds the groups, which hold their providers. Null once that
  // load is gone.
  ProxyRegistryPtr registry() const;
  // A later load that reuses the provider points it at its own registry.
  void set_registry(const ProxyRegistryPtr& registry);
  const koru_common::ResolverSlotPtr& dns_slot() const noexcept { return dns_slot_; }

  ProviderSource source() const noexcept { return source_; }
  // "file": the document's path; "http": the cache file, when there is one.
  const std::optional<std::filesystem::path>& file_path() const noexcept { return file_path_; }
  // The side file of the subscription figures: the cache path with
  // ".subscription-userinfo" appended ("http" providers with a cache only).
  std::optional<std::filesystem::path> subscription_info_path() const;
  ProviderLoadState& load_state() const noexcept { return *load_state_; }

  // The dialer-proxy names the current members use.
  std::vector<std::string> referenced_names() const;
  void replace_referenced_names(std::vector<std::string> names);

  // The payload text of the last successful fetch, if any; the loader
  // stores it. Guarded by a lock of its own.
  std::optional<std::string> last_payload() const;
  void set_last_payload(std::optional<std::string> payload);

  // The current member list (empty until the loader installs one).
  ProxyList proxies() const;
  void set_proxies(ProxyList proxies);

  // Whether this running provider can serve `entry` of a reloaded document
  // unchanged: same ipv6 flag, same normalised global client fingerprint
  // (both none or equal bytes) and equal settings.
  bool can_reuse(const RawProxyProvider& entry, bool ipv6,
                 const std::optional<std::string>& global_client_fingerprint) const;

 private:
  ProxyProvider() = default;

  std::string name_;
  MemberFilter member_filter_;
  bool strict_ = false;
  bool ipv6_ = false;
  std::optional<std::string> override_dialer_proxy_;
  std::optional<std::string> dialer_proxy_;
  std::optional<std::string> client_fingerprint_;
  ProviderSettings settings_;
  std::optional<ProviderHealthCheck> health_check_;
  mutable std::mutex registry_mu_;
  std::weak_ptr<ProxyRegistry> registry_;
  koru_common::ResolverSlotPtr dns_slot_;
  ProviderSource source_ = ProviderSource::File;
  std::optional<std::filesystem::path> file_path_;
  std::unique_ptr<ProviderLoadState> load_state_ = std::make_unique<ProviderLoadState>();

  mutable std::shared_mutex mu_;
  std::vector<std::string> referenced_;
  ProxyList proxies_;
  mutable std::mutex payload_mu_;
  std::optional<std::string> last_payload_;
};

// The dialer of a proxy with a dialer-proxy: its connections go through the
// adapter registered under `proxy_name`, looked up when a connection is made.
class ChainedDialer final : public koru_proxy::DialerProxyDialer {
 public:
  ChainedDialer(std::string proxy_name, ProxyRegistryWeak registry, std::string node_name)
      : koru_proxy::DialerProxyDialer(std::move(proxy_name), std::move(registry)),
        node_name_(std::move(node_name)) {}

  const std::string& node_name() const noexcept { return node_name_; }
  // The dialer-proxy adapter, or the registry lookup's error.
  koru_common::Result<koru_common::AdapterPtr, std::string> resolve() const {
    return koru_config::proxy_registry_lookup(registry(), proxy_name());
  }

 private:
  std::string node_name_;
};

// A node whose protocol cannot take a chained dialer, reached through its
// dialer-proxy instead: a TCP dial opens a stream to the node's server
// through the dialer-proxy and runs the node's handshake over it. A direct
// node (kind Direct or Compatible) is its dialer-proxy's own connection.
class RelayWrapper final : public ForwardingAdapter {
 public:
  RelayWrapper(std::string proxy_name, ProxyRegistryWeak registry, koru_common::AdapterPtr inner,
               std::string server, std::uint16_t port);

  const std::string& proxy_name() const noexcept { return proxy_name_; }
  bool direct() const noexcept { return direct_; }

  bool support_udp() const override { return direct_ && inner_->support_udp(); }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  std::optional<std::string> dial_chain() const override { return proxy_name_; }
  // A relay stands for one node, never a group, and its UDP goes out
  // directly or not at all: neither question is passed to the inner node.
  koru_common::AdapterPtr current_member(const koru_common::Metadata& metadata) const override {
    return OutboundAdapter::current_member(metadata);
  }
  bool udp_fail_closed(bool requested) const override { return OutboundAdapter::udp_fail_closed(requested); }

 private:
  std::string proxy_name_;
  ProxyRegistryWeak registry_;
  std::string server_;
  std::uint16_t port_ = 0;
  bool direct_ = false;
};

// A member that stands for an entry this build cannot make: it answers the
// entry's name and kind, and every dial fails with
// "proxy '{}' is unavailable in this build: {}" (name, reason). Wrapped like
// every built member (MemberHandle).
koru_common::AdapterPtr make_unavailable_proxy(std::string name, std::string reason,
                                               koru_common::AdapterType kind);
// True when `adapter` (or the one a MemberHandle wraps) is such a placeholder.
bool is_unavailable_proxy(const koru_common::AdapterPtr& adapter) noexcept;

namespace proxy_provider {

inline constexpr std::string_view kTarget = "koru_config::proxy_provider";

using RawEntry = nlohmann::json;

// Builds one payload entry named `name` with the provider's settings and its
// effective dialer-proxy (the provider's override, else the provider's own,
// else the entry's). A dialer-proxy name the built node uses is added once to
// `referenced`. Errors: "malformed `dialer-proxy` value — expected a
// proxy/group name", "`dialer-proxy` points to the node itself", or the
// entry parser's error.
koru_common::Result<koru_common::AdapterPtr, std::string> build_provider_proxy(
    const ProxyProvider& provider, const RawEntry& entry, std::string_view name,
    std::vector<std::string>& referenced);

struct ParsedPayload {
  std::vector<koru_common::AdapterPtr> members;  // payload order
  // False exactly when lookups were skipped while an entry waited for one.
  bool ech_lookups_done = true;
};

// Turns a payload text (a YAML or JSON document: a sequence of entries, or a
// mapping whose "proxies" holds one) into the provider's members and replaces
// the provider's referenced names. Errors: "provider YAML exceeds the
// nesting-depth limit", "provider YAML is malformed: {reader's error}",
// "provider content is not a proxy list: invalid type: {found}, expected a
// sequence" (or "... expected a map" for an entry), an ECH name error
// (strict), "node '{}' failed to parse (strict mode): {}".
asio::awaitable<koru_common::Result<ParsedPayload, ConfigError>> parse_proxies(ProxyProviderPtr provider,
                                                                               std::string text,
                                                                               bool skip_ech_lookups);

// The ECH pass run over a payload before its entries are built: the name
// check (strict: an entry that wants a lookup without a name to query is an
// error), whether an entry waits for a lookup, and the lookups that write
// fetched configurations into the entries. Every configuration build
// installs the DNS one unless another is installed
// (ech_dns::install_default_ech_pass); without one no lookup can be made, and
// a payload with an entry that enables ECH reports its lookups as not done.
class EchPass {
 public:
  virtual ~EchPass() = default;
  virtual koru_common::Result<void, ConfigError> check_query_names(std::span<const RawEntry> entries,
                                                                   bool strict) = 0;
  virtual bool lookup_ready(const RawEntry& entry) = 0;
  virtual asio::awaitable<koru_common::Result<void, ConfigError>> fill_ech_configs(
      std::vector<RawEntry>& entries, bool strict) = 0;
};

// Installs the pass (null removes it).
void set_ech_pass(std::shared_ptr<EchPass> pass);
std::shared_ptr<EchPass> ech_pass();

}  // namespace proxy_provider
}  // namespace koru_config
