#include "koru_tunnel/dns_handle.hpp"

namespace koru_tunnel {

koru_dns::server::DnsResolverPtr current_dns_resolver(const tunnel::Tunnel& tunnel) {
  auto resolver = koru_dns::server::server_resolver(tunnel.resolver());
  return resolver ? std::move(*resolver) : nullptr;
}

koru_dns::server::ResolverHandlePtr dns_resolver_handle(std::shared_ptr<const tunnel::Tunnel> tunnel) {
  return koru_dns::server::ResolverHandle::follow(
      [tunnel = std::move(tunnel)] { return current_dns_resolver(*tunnel); });
}

}  // namespace koru_tunnel
