#include "tarvo_runtime/sysproxy.hpp"

#include <fmt/format.h>

namespace tarvo_runtime::sysproxy {
namespace {

using koru_common::fail;

constexpr std::string_view kEnable = "ProxyEnable";
constexpr std::string_view kServer = "ProxyServer";
constexpr std::string_view kOverride = "ProxyOverride";
constexpr std::string_view kManaged = "ProxyManaged";

koru_common::Result<std::unique_ptr<RegistryKey>, std::string> open_settings(RegistryBackend& registry,
                                                                            KeyAccess access) {
  auto key = registry.open_key(kInternetSettingsKey, access);
  if (!key) return fail("failed to open Internet Settings: " + key.error());
  return key;
}

std::string text_of(RegistryKey& key, std::string_view name) {
  auto value = key.get(name);
  return value && value->is_string() ? value->as_text() : std::string();
}

bool ours(const ProxySettings& s) { return s.enabled && s.server.find(kLoopbackMark) != std::string::npos; }

// Steps 1 and 2 of switching off: "ProxyEnable" 0 on the open key.
koru_common::Result<std::unique_ptr<RegistryKey>, std::string> write_disabled(RegistryBackend& registry) {
  auto key = open_settings(registry, KeyAccess::Write);
  if (!key) return key;
  if (auto w = (*key)->set(kEnable, RegValue::dword(0)); !w) return fail(std::move(w.error()));
  return key;
}

}  // namespace

koru_common::Result<ProxySettings, std::string> read_settings(RegistryBackend& registry) {
  auto key = open_settings(registry, KeyAccess::Read);
  if (!key) return fail(std::move(key.error()));
  ProxySettings s;
  if (auto v = (*key)->get(kEnable)) s.enabled = v->as_dword().value_or(0) != 0;
  s.server = text_of(**key, kServer);
  s.bypass = text_of(**key, kOverride);
  return s;
}

Outcome write_settings(RegistryBackend& registry, std::string_view server, std::string_view bypass, bool split) {
  auto key = open_settings(registry, KeyAccess::Write);
  if (!key) return fail(std::move(key.error()));
  if (auto w = (*key)->set(kEnable, RegValue::dword(1)); !w) return w;
  const std::string value = split && server.find('=') == std::string_view::npos
                                ? fmt::format("http={0};https={0}", server)
                                : std::string(server);
  if (auto w = (*key)->set(kServer, RegValue::text(value)); !w) return w;
  if (auto w = (*key)->set(kOverride, RegValue::text(bypass.empty() ? kDefaultBypass : bypass)); !w) return w;
  registry.refresh();
  return {};
}

Outcome disable(RegistryBackend& registry) {
  auto key = write_disabled(registry);
  if (!key) return fail(std::move(key.error()));
  (void)(*key)->remove(kServer);
  (void)(*key)->remove(kOverride);
  registry.refresh();
  return {};
}

Outcome clear_enable(RegistryBackend& registry) {
  auto key = write_disabled(registry);
  if (!key) return fail(std::move(key.error()));
  registry.refresh();
  return {};
}

Outcome enable(RegistryBackend& registry, SysProxyState& state, std::string_view address) {
  auto current = read_settings(registry);
  if (!current) return fail(std::move(current.error()));
  {
    auto slot = state.lock();
    if (!slot) return fail(std::string(koru_common::kBrokenLockText));
    **slot = std::move(*current);
  }
  if (auto w = write_settings(registry, address, "", true); !w) return w;
  auto marker = registry.create_key(kMarkerKey);
  if (!marker) return fail("failed to create Tarvo marker key: " + marker.error());
  return (*marker)->set(kManaged, RegValue::text("1"));
}

Outcome restore(RegistryBackend& registry, SysProxyState& state) {
  std::optional<ProxySettings> saved;
  {
    auto slot = state.lock();
    if (!slot) return fail(std::string(koru_common::kBrokenLockText));
    saved = **slot;
  }
  if (saved) {
    auto current = read_settings(registry);
    if (!current) return fail(std::move(current.error()));
    if (ours(*current)) {
      if (!saved->server.empty()) {
        if (auto w = write_settings(registry, saved->server, saved->bypass, false); !w) return w;
        if (!saved->enabled) {
          if (auto w = clear_enable(registry); !w) return w;
        }
      } else if (auto w = disable(registry); !w) {
        return w;
      }
    }
    clear_marker(registry);
    return {};
  }
  clear_marker(registry);
  if (auto current = read_settings(registry); current && ours(*current)) {
    if (auto w = disable(registry); !w) return w;
  }
  clear_marker(registry);
  return {};
}

bool marker_present(RegistryBackend& registry) {
  auto key = registry.open_key(kMarkerKey, KeyAccess::Read);
  if (!key) return false;
  auto value = (*key)->get(kManaged);
  return value && value->is_string();
}

void clear_marker(RegistryBackend& registry) {
  if (auto key = registry.open_key(kMarkerKey, KeyAccess::Write)) (void)(*key)->remove(kManaged);
}

koru_common::Result<bool, std::string> is_own_proxy(RegistryBackend& registry) {
  if (!marker_present(registry)) return false;
  auto current = read_settings(registry);
  if (!current) return fail(std::move(current.error()));
  return ours(*current);
}

}  // namespace tarvo_runtime::sysproxy
