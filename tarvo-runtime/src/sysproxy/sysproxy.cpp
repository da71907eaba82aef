#include "tarvo_runtime/sysproxy.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <koru_common/fs.hpp>

namespace tarvo_runtime::sysproxy {
namespace {

using koru_common::fail;

constexpr std::string_view kEnable = "ProxyEnable";
constexpr std::string_view kServer = "ProxyServer";
constexpr std::string_view kOverride = "ProxyOverride";
constexpr std::string_view kManaged = "ProxyManaged";
constexpr std::string_view kAutoConfig = "AutoConfigURL";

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

// The server text enable() writes for `address`.
std::string our_server(std::string_view address) { return fmt::format("http={0};https={0}", address); }

// This process as one text that no later process shares: its id and its
// start time (in clock ticks since boot, field 22 of /proc/PID/stat).
std::string identity_of(std::string_view pid) {
  auto stat = koru_common::fs::read_regular_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return {};
  // The name (field 2) is in parentheses and may hold anything: fields are
  // counted from the last ")".
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return {};
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  for (int field = 3; field < 22; ++field) {
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(' ')));
    rest.remove_prefix(std::min(rest.size(), rest.find(' ')));
  }
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(' ')));
  const std::string_view start = rest.substr(0, rest.find(' '));
  if (start.empty()) return {};
  return fmt::format("{}:{}", pid, start);
}

std::string this_process() { return identity_of(std::to_string(::getpid())); }

// Another process than this one that is still running.
bool alive_elsewhere(const std::string& owner) {
  const auto colon = owner.find(':');
  if (owner.empty() || colon == std::string::npos || owner == this_process()) return false;
  return identity_of(std::string_view(owner).substr(0, colon)) == owner;
}

struct Saved {
  ProxySettings settings;
  std::string owner;  // this_process() of the run that saved them
};

// The saved settings beside the marker; none when there are none or they
// cannot be read.
std::optional<Saved> read_saved(RegistryBackend& registry) {
  auto key = registry.open_key(kMarkerKey, KeyAccess::Read);
  if (!key) return std::nullopt;
  auto value = (*key)->get(kSavedValue);
  if (!value || !value->is_string()) return std::nullopt;
  const auto doc = nlohmann::json::parse(value->as_text(), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto text = [&](const char* name) {
    auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Saved out;
  auto enabled = doc.find("enabled");
  out.settings.enabled = enabled != doc.end() && enabled->is_boolean() && enabled->get<bool>();
  out.settings.server = text("server");
  out.settings.bypass = text("bypass");
  out.settings.auto_config = text("auto_config");
  out.owner = text("owner");
  return out;
}

Outcome write_saved(RegistryBackend& registry, const ProxySettings& s) {
  auto key = registry.create_key(kMarkerKey);
  if (!key) return fail("failed to create Tarvo marker key: " + key.error());
  const nlohmann::json doc = {{"enabled", s.enabled},       {"server", s.server},
                              {"bypass", s.bypass},         {"auto_config", s.auto_config},
                              {"owner", this_process()}};
  return (*key)->set(kSavedValue, RegValue::text(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

// The marker and the saved settings go together.
void forget_ours(RegistryBackend& registry) {
  clear_marker(registry);
  if (auto key = registry.open_key(kMarkerKey, KeyAccess::Write)) (void)(*key)->remove(kSavedValue);
}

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
  s.auto_config = text_of(**key, kAutoConfig);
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
    // Ours already (this run's, or one that ended without putting the
    // user's back): the user's are those saved then, or none to go back to.
    const bool already_ours = current->enabled && (current->server == our_server(address) ||
                                                   (ours(*current) && marker_present(registry)));
    ProxySettings users = std::move(*current);
    if (already_ours) {
      if (**slot)
        users = ***slot;
      else if (auto saved = read_saved(registry))
        users = std::move(saved->settings);
      else
        users = ProxySettings{};
    }
    // Saved where the next run finds them before the system's change.
    if (auto w = write_saved(registry, users); !w) return w;
    **slot = std::move(users);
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
  if (!saved) {
    // Nothing enabled in this run: the settings a run saved before it
    // changed the system's, unless that run is still going.
    if (auto file = read_saved(registry)) {
      if (alive_elsewhere(file->owner)) return {};
      saved = std::move(file->settings);
    }
  }
  if (saved) {
    auto current = read_settings(registry);
    if (!current) return fail(std::move(current.error()));
    if (ours(*current)) {
      // A desktop shows an auto-configuration address that ours displaced
      // only to the run that displaced it.
      if (!saved->auto_config.empty() && current->auto_config.empty()) {
        auto key = open_settings(registry, KeyAccess::Write);
        if (!key) return fail(std::move(key.error()));
        if (auto w = (*key)->set(kAutoConfig, RegValue::text(saved->auto_config)); !w) return w;
      }
      if (!saved->server.empty()) {
        if (auto w = write_settings(registry, saved->server, saved->bypass, false); !w) return w;
        if (!saved->enabled) {
          if (auto w = clear_enable(registry); !w) return w;
        }
      } else if (auto w = disable(registry); !w) {
        return w;
      }
    }
    forget_ours(registry);
    return {};
  }
  clear_marker(registry);
  if (auto current = read_settings(registry); current && ours(*current)) {
    if (auto w = disable(registry); !w) return w;
  }
  clear_marker(registry);
  return {};
}

bool left_behind(RegistryBackend& registry) {
  if (!marker_present(registry)) return false;
  auto saved = read_saved(registry);
  return !saved || !alive_elsewhere(saved->owner);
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
