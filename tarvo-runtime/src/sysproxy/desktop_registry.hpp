#pragma once
// The registry model on a Linux desktop: the Internet Settings key is GNOME's
// proxy settings (org.gnome.system.proxy through GSettings) and the marker
// key is a folder whose values are files (the state folder).
//
// Internet Settings values:
//   "ProxyEnable"   mode "manual" reads 1, anything else 0; writing 1 sets
//                   "manual", writing 0 puts back "auto" when ours displaced
//                   it (or an "AutoConfigURL" was written meanwhile), else "none"
//   "ProxyServer"   "host:port" when use-same-proxy holds the http proxy for
//                   all, else "http=host:port;https=host:port" (the entries
//                   with a host); missing when neither has a host
//   "ProxyOverride" ignore-hosts joined by ";", missing while the user never set
//                   it; "10.*" stands for "10.0.0.0/8" (also /16 and /24)
//   "AutoConfigURL" autoconfig-url while mode "auto" stands (or was displaced by ours)

#include <filesystem>
#include <memory>
#include <optional>

#include "tarvo_runtime/registry.hpp"

namespace tarvo_runtime::sysproxy {

// `marker_folder` fixed, or the state folder as the environment names it at
// each call when absent.
std::unique_ptr<RegistryBackend> make_desktop_registry(std::optional<std::filesystem::path> marker_folder = std::nullopt);

}  // namespace tarvo_runtime::sysproxy
