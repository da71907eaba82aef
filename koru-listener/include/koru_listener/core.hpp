#pragma once
// The core's road from a loaded configuration to serving clients: the tunnel
// every inbound hands its connections to, and the settings of a mixed
// listener for one listener entry. `koru-cli run` and the engine start the
// core through these.
//
//   auto tunnel = core::build_tunnel(runtime);
//   auto settings = core::mixed_listener_config(entry, runtime, tunnel);
//   co_await mixed::run_mixed_listener(std::move(acceptor), settings);

#include <memory>

#include <koru_config/listeners.hpp>
#include <koru_config/runtime_config.hpp>
#include <koru_tunnel/tunnel.hpp>

#include "koru_listener/mixed.hpp"
#include "koru_listener/tun.hpp"

namespace koru_listener::core {

// Mode, resolver, outbounds, rules and relay settings of the configuration.
std::shared_ptr<koru_tunnel::tunnel::Tunnel> build_tunnel(const koru_config::RuntimeConfig& config);

// Whether the entry is served by the mixed listener (mixed, http and socks entries).
bool is_mixed_kind(const koru_config::ListenerConfig& entry);

// The settings for one mixed, http or socks entry: its name and limit, the
// configuration's keep-alive, LAN lists, users and sniffer, its special route.
std::shared_ptr<const mixed::MixedListenerConfig> mixed_listener_config(
    const koru_config::ListenerConfig& entry, const koru_config::RuntimeConfig& config,
    std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel);

// The TUN listener's record for the configuration's "tun" block: named
// "koru-tun", with the configuration's sniffer; TCP connections to port 53
// are answered by the DNS server when DNS is hijacked.
std::shared_ptr<tun::TunListenerConfig> tun_listener_config(
    const koru_config::RuntimeConfig& config, std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel);

}  // namespace koru_listener::core
