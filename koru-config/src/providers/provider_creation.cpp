#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <koru_common/log.hpp>
#include <koru_common/panic_message.hpp>
#include "graph/outbound_lookup.hpp"
#include "providers/provider_creation.hpp"
#include "providers/provider_services.hpp"
#include "settings/safe_path.hpp"
#include "config_fail.hpp"

namespace koru_config::provider_creation {

using koru_common::Result;
namespace log = koru_common::log;

namespace {

constexpr std::string_view kWarnTarget = "koru_config";

void warn(const std::string& message) { log::warn(kWarnTarget, message, {{"message", message}}); }

template <class Map>
std::vector<std::string> sorted_keys(const Map& map) {
  std::vector<std::string> names;
  names.reserve(map.size());
  for (const auto& [name, entry] : map) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `load` on a scoped thread of its own and waits for it: the caller is
// a blocking-pool thread, which may not drive an async runtime itself. A
// thread that ends abnormally gives "proxy-provider '{}' load thread failed
// unexpectedly: {}".
template <class F>
Result<void, ConfigError> on_load_thread(const std::string& name, F load) {
  Result<void, ConfigError> result;
  std::string failure;
  bool abnormal = false;
  std::thread thread([&]() noexcept {
    try {
      result = load();
    } catch (...) {
      abnormal = true;
      failure = koru_common::panic_message(std::current_exception());
    }
  });
  thread.join();
  if (abnormal) {
    return invalid_document(
        fmt::format("proxy-provider '{}' load thread failed unexpectedly: {}", name, failure));
  }
  return result;
}

}  // namespace

Result<void, ConfigError> check_entry(const RawProxyProvider& entry) {
  if (entry.type == kHttp) {
    if (!entry.url) return invalid_document("http proxy-provider requires 'url'");
  } else if (entry.type == kFile) {
    if (!entry.path) return invalid_document("file proxy-provider requires 'path'");
  } else {
    return invalid_document(fmt::format("unknown proxy-provider type '{}'", entry.type));
  }
  return {};
}

Result<ProxyProviderPtr, ConfigError> build(std::string name, const RawProxyProvider& entry,
                                            const ProviderEnvironment& env) {
  if (auto checked = check_entry(entry); !checked) return koru_common::fail(std::move(checked.error()));
  return ProxyProvider::create(std::move(name), entry, env);
}

Result<ProxyProviderMap, ConfigError> create_providers(const CreationInputs& in, FailureList& failures) {
  ProxyProviderMap out;
  if (!in.config.proxy_providers) return out;
  const RawProxyProviders& entries = *in.config.proxy_providers;
  const ProviderEnvironment env{in.config.strict.value_or(false), in.config.ipv6.value_or(false),
                                in.config.global_client_fingerprint, in.registry, in.dns_slot,
                                in.provider_dir};

  providers::ProviderServices& services = *providers::provider_services();
  for (const auto& name : sorted_keys(entries)) {
    const RawProxyProvider& entry = entries.at(name);
    // Reuse the previous provider, or inherit its last payload when only the
    // client fingerprint changed.
    std::optional<std::string> inherited;
    if (const auto prev = in.previous.find(name); prev != in.previous.end() && prev->second) {
      const ProxyProvider& previous = *prev->second;
      if (previous.can_reuse(entry, env.ipv6, env.global_client_fingerprint)) {
        // Its download proxy and members' chains now resolve in this load.
        prev->second->set_registry(env.registry);
        out.emplace(name, prev->second);
        continue;
      }
      if (previous.ipv6() == env.ipv6 && ProviderSettings::from(entry) == previous.settings()) {
        inherited = previous.last_payload();
      }
    }

    auto built = build(name, entry, env);
    if (!built) {
      if (env.strict) {
        return strict_refusal(
            fmt::format("proxy-provider '{}' failed to load (strict mode): {}", name, built.error().message));
      }
      warn_create_failed(name, built.error().message);
      failures.emplace_back(name, std::move(built.error().message));
      continue;
    }
    const ProxyProviderPtr& provider = *built;

    // First content: a file provider reads its file now; one with an
    // address starts empty unless it inherited a payload, and fetches later.
    if (entry.type != kHttp) {
      auto loaded =
          on_load_thread(name, [&] { return services.blocking_initial_load(provider, name, env.strict); });
      if (!loaded) return koru_common::fail(std::move(loaded.error()));
    } else if (inherited) {
      auto reparsed = on_load_thread(
          name, [&] { return services.blocking_reparse_payload(provider, std::move(*inherited)); });
      if (!reparsed) {
        const std::string message = fmt::format(
            "proxy-provider '{}': inherited payload failed to re-parse under the new client fingerprint "
            "({}); "
            "starting empty until a fetch succeeds",
            name, reparsed.error().message);
        log::warn(kWarnTarget, message,
                  {{"message", message}, {"provider", name}, {"error", reparsed.error().message}});
      }
    }
    out.emplace(name, provider);
  }
  return out;
}

void warn_create_failed(std::string_view name, std::string_view error) {
  warn(fmt::format("failed to create proxy-provider '{}': {}", name, error));
}

Result<void, ConfigError> check_dialer_names(const ProxyProviderMap& providers,
                                             const AdapterRegistry& adapters) {
  for (const auto& [provider_name, provider] : providers) {
    if (!provider) continue;
    for (const auto& dialer : provider->referenced_names()) {
      const auto it = adapters.find(dialer);
      if (it == adapters.end()) {
        const std::string message = fmt::format(
            "proxy-provider '{}': a node declares dialer-proxy '{}', which is not a built proxy or group "
            "\u2014 chained dials will fail",
            provider_name, dialer);
        log::warn(kWarnTarget, message, {{"message", message}, {"provider", provider_name}});
        continue;
      }
      if (it->second && outbound_lookup::is_control_leaf(it->second)) {
        return invalid_document(fmt::format(
            "proxy-provider '{}': dialer-proxy '{}' is a control/resolver leaf \u2014 it cannot carry a "
            "dialer front",
            provider_name, dialer));
      }
    }
  }
  return {};
}

std::optional<ConfigError> provider_cache_path(const RawProxyProviders& providers,
                                               const std::optional<std::filesystem::path>& provider_dir) {
  if (!provider_dir) return std::nullopt;
  for (const auto& name : sorted_keys(providers)) {
    const RawProxyProvider& entry = providers.at(name);
    std::string path;
    if (entry.type == kFile) {
      if (!entry.path) continue;
      path = *entry.path;
    } else if (entry.type == kHttp) {
      path = entry.path ? *entry.path : fmt::format("provider_{}.yaml", name);
    } else {
      continue;
    }
    if (auto checked = safe_path::check_path(*provider_dir, path); !checked) {
      return std::move(checked.error()).with_context(fmt::format("proxy-provider '{}': ", name));
    }
  }
  return std::nullopt;
}

}  // namespace koru_config::provider_creation
