// Proxy providers: creation from an entry, the reload test, the unavailable
// placeholder member.

#include "providers/proxy_provider.hpp"

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include "proxies/dial_options_adapter.hpp"
#include "settings/safe_path.hpp"
#include "proxies/proxy_parser.hpp"
#include <koru_proxy/reject.hpp>
#include <koru_trie/text.hpp>

namespace koru_config {

using koru_common::AdapterPtr;
using koru_common::AdapterType;
using koru_common::Metadata;
using koru_common::PacketConnPtr;
using koru_common::ProxyError;
using koru_common::ProxyStreamPtr;
using koru_common::Result;

namespace {

std::optional<std::string> trimmed_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = koru_trie::text::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

using UnavailableProxy = koru_proxy::UnavailableOutbound;

}  // namespace

ProviderSettings ProviderSettings::from(const RawProxyProvider& entry) {
  ProviderSettings s;
  s.type = entry.type;
  s.url = entry.url;
  s.path = entry.path;
  s.interval = entry.interval;
  s.filter = entry.filter;
  s.exclude_filter = entry.exclude_filter;
  s.exclude_type = entry.exclude_type;
  if (entry.health_check) {
    const auto& h = *entry.health_check;
    s.health_check = ProviderHealthCheck{h.enable, h.url, h.interval, h.timeout, h.expected_status, h.lazy};
  }
  s.header = entry.header;
  s.allow_external_plugin = entry.allow_external_plugin;
  s.proxy = entry.proxy;
  s.dialer_proxy = entry.dialer_proxy;
  if (entry.override_) s.override_.emplace(entry.override_->begin(), entry.override_->end());
  return s;
}

Result<std::shared_ptr<ProxyProvider>, ConfigError> ProxyProvider::create(std::string name,
                                                                          const RawProxyProvider& entry,
                                                                          ProviderEnvironment env) {
  auto filter = filter::reject_lookaround("filter", entry.filter);
  if (!filter)
    return koru_common::fail(filter.error().with_context(fmt::format("proxy-provider '{}': ", name)));
  auto exclude = filter::reject_lookaround("exclude-filter", entry.exclude_filter);
  if (!exclude)
    return koru_common::fail(exclude.error().with_context(fmt::format("proxy-provider '{}': ", name)));

  std::shared_ptr<ProxyProvider> p(new ProxyProvider());
  p->name_ = std::move(name);
  p->member_filter_.filter = std::move(*filter);
  p->member_filter_.exclude_filter = std::move(*exclude);
  if (entry.exclude_type) p->member_filter_.exclude_types = filter::collect_patterns(*entry.exclude_type);
  p->strict_ = env.strict;
  p->ipv6_ = env.ipv6;
  if (entry.override_) {
    const auto it = entry.override_->find("dialer-proxy");
    if (it != entry.override_->end() && it->second.is_string()) {
      p->override_dialer_proxy_ = trimmed_text(it->second.get<std::string>());
    }
  }
  p->dialer_proxy_ = trimmed_text(entry.dialer_proxy);
  p->client_fingerprint_ = proxy_parser::normalize_fingerprint(env.global_client_fingerprint);
  p->settings_ = ProviderSettings::from(entry);
  p->registry_ = std::move(env.registry);
  p->dns_slot_ = std::move(env.dns_slot);
  if (const auto payload = entry.extra.find("payload");
      payload != entry.extra.end() && entry.type == "inline") {
    p->inline_payload_ = payload->second.dump();
  }
  std::optional<std::string> written;  // the path as written, or the default cache name
  if (entry.type == "file") {
    p->source_ = ProviderSource::File;
    written = entry.path;
  } else if (entry.type == "http") {
    p->source_ = ProviderSource::Http;
    if (env.provider_dir) written = entry.path ? *entry.path : fmt::format("provider_{}.yaml", p->name_);
  }
  if (written && env.provider_dir) {
    auto checked = safe_path::check_path(*env.provider_dir, *written);
    if (!checked)
      return koru_common::fail(checked.error().with_context(fmt::format("proxy-provider '{}': ", p->name_)));
    p->file_path_ = std::move(*checked);
  } else if (written) {
    p->file_path_ = std::filesystem::path(*written);
  }
  if (entry.allow_external_plugin.value_or(false)) {
    koru_common::log::warn(proxy_provider::kTarget,
                           "allow-external-plugin is on: this provider's payload may start local programs",
                           {{"provider", p->name_}});
  }
  return p;
}

std::optional<std::filesystem::path> ProxyProvider::subscription_info_path() const {
  if (source_ != ProviderSource::Http || !file_path_) return std::nullopt;
  std::filesystem::path side = *file_path_;
  side += ".subscription-userinfo";
  return side;
}

std::vector<std::string> ProxyProvider::referenced_names() const {
  std::shared_lock lock(mu_);
  return referenced_;
}

void ProxyProvider::replace_referenced_names(std::vector<std::string> names) {
  std::unique_lock lock(mu_);
  referenced_.swap(names);
}

std::optional<std::string> ProxyProvider::last_payload() const {
  std::lock_guard lock(payload_mu_);
  return last_payload_;
}

void ProxyProvider::set_last_payload(std::optional<std::string> payload) {
  std::lock_guard lock(payload_mu_);
  last_payload_ = std::move(payload);
}

ProxyProvider::ProxyList ProxyProvider::proxies() const {
  std::shared_lock lock(mu_);
  if (proxies_) return proxies_;
  static const ProxyList kEmpty = std::make_shared<const std::vector<AdapterPtr>>();
  return kEmpty;
}

void ProxyProvider::set_proxies(ProxyList proxies) {
  std::unique_lock lock(mu_);
  proxies_ = std::move(proxies);
}

bool ProxyProvider::can_reuse(const RawProxyProvider& entry, bool ipv6,
                              const std::optional<std::string>& global_client_fingerprint) const {
  if (ipv6 != ipv6_) return false;
  if (proxy_parser::normalize_fingerprint(global_client_fingerprint) != client_fingerprint_) return false;
  return ProviderSettings::from(entry) == settings_;
}

AdapterPtr make_unavailable_proxy(std::string name, std::string reason, AdapterType kind) {
  return std::make_shared<MemberHandle>(
      std::make_shared<UnavailableProxy>(std::move(name), std::move(reason), kind));
}

bool is_unavailable_proxy(const AdapterPtr& adapter) noexcept {
  if (const auto* member = dynamic_cast<const MemberHandle*>(adapter.get())) {
    return dynamic_cast<const UnavailableProxy*>(member->inner().get()) != nullptr;
  }
  return dynamic_cast<const UnavailableProxy*>(adapter.get()) != nullptr;
}

}  // namespace koru_config
