#pragma once
// The host-resolver hook the engine installs into the socket layer
// (socket_protect::install_host_resolver) while a configuration with DNS
// enabled runs: outbound dials resolve proxy server names through the core's
// resolver, or through the proxy-server resolver when the configuration has
// one. Immutable; its lookups keep their resolver alive while they run.
//
//   socket_protect::install_host_resolver(std::make_shared<ResolverHostHook>(main, proxy_servers));

#include <memory>

#include <koru_common/host_resolver.hpp>
#include <koru_dns/resolver.hpp>

namespace koru_dns::host_resolver_hook {

class ResolverHostHook final : public koru_common::HostResolver {
 public:
  ResolverHostHook(resolver::ResolverPtr resolver, resolver::ResolverPtr proxy_server_resolver = nullptr)
      : resolver_(std::move(resolver)), proxy_server_resolver_(std::move(proxy_server_resolver)) {}

  // The first address ("koru-dns resolver: no address for <host>", kind
  // NotFound, when there is none).
  asio::awaitable<koru_common::IoResult<asio::ip::address>> lookup_first(std::string host) override;
  // Every address, IPv4 first (the same error when there is none).
  asio::awaitable<koru_common::IoResult<std::vector<asio::ip::address>>> lookup(std::string host) override;
  // What hosts and the answer cache know, without any query.
  std::optional<std::vector<asio::ip::address>> lookup_hosts(std::string_view host) override;

 private:
  const resolver::ResolverPtr& active() const {
    return proxy_server_resolver_ ? proxy_server_resolver_ : resolver_;
  }
  resolver::ResolverPtr resolver_;
  resolver::ResolverPtr proxy_server_resolver_;
};

}  // namespace koru_dns::host_resolver_hook
