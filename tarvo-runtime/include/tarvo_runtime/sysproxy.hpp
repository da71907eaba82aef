#pragma once
// System proxy control: points the per-user system proxy at the local
// listener and puts the user's own settings back, with a marker that says the
// proxy now set is ours. Every operation works on a registry backend
// (host_registry() on this machine) and returns its result or an error text.
//
// The user's settings outlive the run that changed them: enable() saves them
// beside the marker (the value "ProxySaved") before it changes anything, and
// restore() puts them back from there when its own slot is empty, as in the
// next start after a run that was killed. Settings that are ours are never
// taken for the user's.
//
//   tarvo_runtime::sysproxy::SysProxyState slot;  // kept by the caller
//   auto& registry = tarvo_runtime::sysproxy::host_registry();
//   if (auto on = sysproxy::enable(registry, slot, "127.0.0.1:17890"); !on) ...
//   ...
//   sysproxy::restore(registry, slot);

#include <optional>
#include <string>
#include <string_view>

#include <koru_common/breakable_lock.hpp>
#include <koru_common/result.hpp>

#include "tarvo_runtime/registry.hpp"

namespace tarvo_runtime::sysproxy {

// Written whenever no other bypass list is given.
inline constexpr std::string_view kDefaultBypass =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;"
    "172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;<local>";

// A proxy whose server text holds this anywhere is of our kind.
inline constexpr std::string_view kLoopbackMark = "127.0.0.1:";

// The Internet Settings as read.
struct ProxySettings {
  bool enabled = false;  // "ProxyEnable": a 4-byte DWORD, not zero
  std::string server;    // "ProxyServer", empty when missing or not a text
  std::string bypass;    // "ProxyOverride", the same
  // "AutoConfigURL", the same. Never written by enable(); restore() writes
  // it back only where a backend lost it (a desktop whose "auto" mode ours
  // displaced, in a run that did not see it displaced).
  std::string auto_config;
  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

// The user's settings as they were before enable(), in this run.
using SysProxyState = koru_common::BreakableLock<std::optional<ProxySettings>>;

// The value beside the marker that holds the user's settings.
inline constexpr std::string_view kSavedValue = "ProxySaved";

using Outcome = koru_common::Result<void, std::string>;

// The backend of this machine: the desktop's proxy settings and the marker in
// the state folder. One per process.
RegistryBackend& host_registry();

koru_common::Result<ProxySettings, std::string> read_settings(RegistryBackend& registry);
// Writes "ProxyEnable" 1, the server (split by protocol when `split` and it
// holds no "="), and the bypass list (the default one when empty).
Outcome write_settings(RegistryBackend& registry, std::string_view server, std::string_view bypass, bool split);
// "ProxyEnable" 0; server and bypass list removed.
Outcome disable(RegistryBackend& registry);
// "ProxyEnable" 0; server and bypass list kept.
Outcome clear_enable(RegistryBackend& registry);
// Saves the user's settings (the current ones, or, when the current ones are
// ours, those saved before) in `state` and beside the marker, then points the
// proxy at `address` ("127.0.0.1:<port>") and writes the marker.
Outcome enable(RegistryBackend& registry, SysProxyState& state, std::string_view address);
// Undoes enable() as far as the settings still show our proxy, with the
// settings of `state` or, when it holds none, those beside the marker (left
// alone while the run that saved them is still alive); clears the marker and
// the saved settings.
Outcome restore(RegistryBackend& registry, SysProxyState& state);
// Our proxy is left by a run that has ended: the marker is there, and the run
// that saved the user's settings beside it, if any, is gone.
bool left_behind(RegistryBackend& registry);
bool marker_present(RegistryBackend& registry);
void clear_marker(RegistryBackend& registry);
// The marker is there, and the proxy is enabled with a server of our kind.
koru_common::Result<bool, std::string> is_own_proxy(RegistryBackend& registry);

}  // namespace tarvo_runtime::sysproxy
