// Proxy providers: creation from an entry, the reload test, the unavailable
// placeholder member.

#include "providers/proxy_provider.hpp"

#include <koru_proxy/groups.hpp>

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_proxy/health_check.hpp>
#include "config_fail.hpp"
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

using UnavailableProxy = koru_proxy::UnavailableOutbound;

void warn_for(const std::string& provider, const std::string& message) {
  koru_common::log::warn(proxy_provider::kTarget, message, {{"message", message}, {"provider", provider}});
}

// A name key of the entry ("proxy", "dialer-proxy", "override.dialer-proxy"):
// trimmed; none when empty; blanks only are malformed.
Result<std::optional<std::string>, ConfigError> name_value(const std::string& provider, std::string_view key,
                                                           const std::string& written) {
  const std::string_view trimmed = koru_common::unicode_text::trim(written);
  if (trimmed.empty() && !written.empty()) {
    return invalid_document(
        fmt::format("proxy-provider '{}': malformed {} \u2014 expected a proxy/group name", provider, key));
  }
  if (trimmed.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(trimmed));
}

// The "health-check" block resolved: its expected-status checked, its
// defaults and cap applied, and its warnings.
Result<ProviderHealthCheck, ConfigError> resolve_health_check(const std::string& provider,
                                                              const RawHealthCheck& block) {
  if (block.expected_status) {
    if (auto checked = koru_proxy::health_check::check_expected_status(*block.expected_status); !checked) {
      return invalid_document(fmt::format("proxy-provider '{}': health-check {}", provider, checked.error()));
    }
  }
  ProviderHealthCheck out;
  out.enable = block.enable.value_or(false);
  out.lazy = block.lazy.value_or(false);
  out.url = std::string(koru_common::unicode_text::trim(block.url.value_or("")));
  out.expected_status = block.expected_status;
  if (!out.enable) {
    warn_for(provider,
             "proxy-provider health-check present but `enable` is not true; members will not be probed "
             "periodically");
  } else if (out.url.empty()) {
    warn_for(provider, "proxy-provider health-check `enable` but no `url`; members will not be probed");
  }
  if (out.lazy) {
    warn_for(provider,
             "proxy-provider health-check `lazy` is not honoured: members are probed every interval");
  }
  if (block.interval.value_or(0) != 0) out.interval = *block.interval;
  if (block.timeout.value_or(0) != 0)
    out.timeout_ms = std::min(*block.timeout, ProviderHealthCheck::kMaxTimeoutMs);
  return out;
}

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
    s.health_check =
        ProviderHealthCheckSettings{h.enable, h.url, h.interval, h.timeout, h.expected_status, h.lazy};
  }
  s.header = entry.header;
  s.allow_external_plugin = entry.allow_external_plugin;
  s.proxy = entry.proxy;
  s.dialer_proxy = entry.dialer_proxy;
  if (entry.override_) s.override_.emplace(entry.override_->begin(), entry.override_->end());
  s.extra = entry.extra;
  return s;
}

Result<std::shared_ptr<ProxyProvider>, ConfigError> ProxyProvider::create(std::string name,
                                                                          const RawProxyProvider& entry,
                                                                          ProviderEnvironment env) {
  const auto in_folder = [&](const std::string& written) -> Result<std::filesystem::path, ConfigError> {
    auto checked = safe_path::check_path(*env.provider_dir, written);
    if (!checked)
      return koru_common::fail(checked.error().with_context(fmt::format("proxy-provider '{}': ", name)));
    return std::move(*checked);
  };
  std::shared_ptr<ProxyProvider> p(new ProxyProvider());
  if (entry.type == "file") {
    p->source_ = ProviderSource::File;
    if (entry.path) {
      if (!env.provider_dir) {
        return invalid_document(fmt::format(
            "proxy-provider '{}': 'path' cannot be used without a provider cache directory", name));
      }
      auto path = in_folder(*entry.path);
      if (!path) return koru_common::fail(std::move(path.error()));
      p->file_path_ = std::move(*path);
    }
  } else if (entry.type == "http") {
    p->source_ = ProviderSource::Http;
    if (env.strict && entry.url && !boost::urls::parse_absolute_uri(*entry.url)) {
      return invalid_document(
          fmt::format("proxy-provider '{}': invalid url '{}' (strict mode)", name, *entry.url));
    }
    if (env.provider_dir) {
      auto path = in_folder(entry.path ? *entry.path : fmt::format("provider_{}.yaml", name));
      if (!path) return koru_common::fail(std::move(path.error()));
      p->file_path_ = std::move(*path);
    } else if (entry.path) {
      warn_for(name,
               "ignoring 'path' (no provider cache directory in this context); fetching to memory without an "
               "on-disk cache");
    }
  }

  auto filter = filter::reject_lookaround("filter", entry.filter);
  if (!filter) return koru_common::fail(std::move(filter.error()));
  auto exclude = filter::reject_lookaround("exclude-filter", entry.exclude_filter);
  if (!exclude) return koru_common::fail(std::move(exclude.error()));
  p->member_filter_.filter = std::move(*filter);
  p->member_filter_.exclude_filter = std::move(*exclude);
  if (entry.exclude_type) p->member_filter_.exclude_types = filter::collect_patterns(*entry.exclude_type);

  if (entry.health_check) {
    auto resolved = resolve_health_check(name, *entry.health_check);
    if (!resolved) return koru_common::fail(std::move(resolved.error()));
    p->health_check_ = std::move(*resolved);
  }

  if (entry.proxy) {
    auto proxy = name_value(name, "proxy", *entry.proxy);
    if (!proxy) return koru_common::fail(std::move(proxy.error()));
    if (*proxy && !koru_common::unicode_text::iequals_ascii(**proxy, "DIRECT") &&
        p->source_ == ProviderSource::File) {
      warn_for(name,
               "proxy-provider 'proxy' has no effect on a 'file' provider \u2014 there is no fetch to chain");
    }
  }
  if (entry.dialer_proxy) {
    auto dialer = name_value(name, "dialer-proxy", *entry.dialer_proxy);
    if (!dialer) return koru_common::fail(std::move(dialer.error()));
    p->dialer_proxy_ = std::move(*dialer);
  }
  if (entry.override_) {
    for (const auto& [key, value] : *entry.override_) {
      if (key != "dialer-proxy")
        warn_for(name, fmt::format("proxy-provider override key '{}' is not supported", key));
    }
    if (const auto it = entry.override_->find("dialer-proxy");
        it != entry.override_->end() && !it->second.is_null()) {
      if (!it->second.is_string()) {
        return invalid_document(fmt::format(
            "proxy-provider '{}': malformed override.dialer-proxy \u2014 expected a proxy/group name", name));
      }
      auto dialer = name_value(name, "override.dialer-proxy", it->second.get<std::string>());
      if (!dialer) return koru_common::fail(std::move(dialer.error()));
      p->override_dialer_proxy_ = std::move(*dialer);
    }
  }

  p->name_ = std::move(name);
  p->strict_ = env.strict;
  p->ipv6_ = env.ipv6;
  p->client_fingerprint_ = proxy_parser::normalize_fingerprint(env.global_client_fingerprint);
  p->settings_ = ProviderSettings::from(entry);
  p->registry_ = env.registry;
  p->dns_slot_ = std::move(env.dns_slot);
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

const std::optional<ProviderHealthCheck>& provider_health_check(const ProxyProvider& provider) {
  return provider.health_check();
}

bool is_unavailable_proxy(const AdapterPtr& adapter) noexcept {
  if (const auto* member = dynamic_cast<const MemberHandle*>(adapter.get())) {
    return dynamic_cast<const UnavailableProxy*>(member->inner().get()) != nullptr;
  }
  return dynamic_cast<const UnavailableProxy*>(adapter.get()) != nullptr;
}

ProxyRegistryPtr ProxyProvider::registry() const {
  std::lock_guard lock(registry_mu_);
  return registry_.lock();
}

void ProxyProvider::set_registry(const ProxyRegistryPtr& registry) {
  std::lock_guard lock(registry_mu_);
  registry_ = registry;
}

std::vector<koru_common::AdapterPtr> provider_health_checkers(const ProxyProviderMap& providers) {
  std::vector<koru_common::AdapterPtr> out;
  for (const auto& [name, provider] : providers) {
    if (!provider) continue;
    const std::optional<ProviderHealthCheck>& check = provider->health_check();
    if (!check || !check->enable || check->url.empty()) continue;
    koru_proxy::GroupSettings s;
    s.name = fmt::format("proxy-provider '{}' health-check", name);
    const std::weak_ptr<const ProxyProvider> weak = provider;
    s.providers.push_back([weak]() -> std::vector<koru_common::AdapterPtr> {
      const auto p = weak.lock();
      const ProxyProvider::ProxyList list = p ? p->proxies() : nullptr;
      return list ? *list : std::vector<koru_common::AdapterPtr>{};
    });
    s.probe.url = check->url;
    s.probe.expected_status = check->expected_status.value_or("");
    s.probe.interval = std::chrono::seconds(check->interval);
    s.probe.timeout = std::chrono::milliseconds(check->timeout_ms);
    s.probe.lazy = false;
    s.hidden = true;
    out.push_back(std::make_shared<koru_proxy::Fallback>(std::move(s)));
  }
  return out;
}

}  // namespace koru_config
