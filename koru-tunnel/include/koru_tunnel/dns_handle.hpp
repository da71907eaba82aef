#pragma once
// The tunnel's resolver as the core's DNS server sees it, for the inbounds
// that answer DNS themselves (the TUN listener's loopback server, its DNS
// over TCP and its hijacked queries).

#include <memory>

#include <koru_dns/server.hpp>

#include "koru_tunnel/tunnel.hpp"

namespace koru_tunnel {

// The tunnel's current resolver as the server's; nullptr when it has none
// or it was not made by the DNS library's factory.
koru_dns::server::DnsResolverPtr current_dns_resolver(const tunnel::Tunnel& tunnel);

// A server handle that reads the tunnel's resolver afresh for every query,
// so a resolver swapped in by a reload answers the next one.
koru_dns::server::ResolverHandlePtr dns_resolver_handle(std::shared_ptr<const tunnel::Tunnel> tunnel);

}  // namespace koru_tunnel
