#pragma once
// The pieces the core is assembled from, each built from the loaded
// configuration: the tunnel every inbound hands its connections to, the
// settings of one mixed listener entry, the TUN listener's record, and the
// fake-IP view the tunnel's pre-handling reads.

#include <memory>

#include <koru_config/listeners.hpp>
#include <koru_config/runtime_config.hpp>
#include <koru_listener/mixed.hpp>
#include <koru_listener/tun.hpp>
#include <koru_tunnel/tunnel.hpp>

namespace koru_core::assembly {

// Mode, resolver (with its fake-IP view), outbounds, rules and relay
// settings of the configuration.
std::shared_ptr<koru_tunnel::tunnel::Tunnel> build_tunnel(const koru_config::RuntimeConfig& config);

// The view of a resolver's fake-IP pools and earlier answers; null for a
// resolver of another kind.
std::shared_ptr<const koru_tunnel::tunnel::FakeIpView> fake_ip_view(
    const koru_dns::resolver::ResolverPtr& resolver);

// Whether the entry is served by the mixed listener (mixed, http and socks entries).
bool is_mixed_kind(const koru_config::ListenerConfig& entry);

// The settings for one mixed, http or socks entry: its name and limit, the
// configuration's keep-alive, LAN lists, users and sniffer, its special route.
std::shared_ptr<koru_listener::mixed::MixedListenerConfig> mixed_listener_config(
    const koru_config::ListenerConfig& entry, const koru_config::RuntimeConfig& config,
    std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel);

// The TUN listener's record for the configuration's "tun" block: named
// "koru-tun", with the configuration's sniffer; TCP connections to port 53
// are answered by the DNS server when DNS is hijacked.
std::shared_ptr<koru_listener::tun::TunListenerConfig> tun_listener_config(
    const koru_config::RuntimeConfig& config, std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel);

}  // namespace koru_core::assembly
