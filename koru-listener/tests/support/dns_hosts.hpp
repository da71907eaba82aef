#pragma once
// A resolver that answers one name from its hosts table and never goes to
// the network.

#include <memory>

#include <koru_dns/dns_resolver.hpp>
#include <koru_dns/server.hpp>

namespace listener_test {

inline koru_dns::server::DnsResolverPtr hosts_resolver(const char* name, const char* address) {
  koru_dns::resolver::DnsResolver::Parts parts;
  auto hosts = std::make_shared<koru_trie::HostsTable>();
  hosts->insert_lowercased(name, koru_trie::HostsTarget::Addresses{{asio::ip::make_address(address)}},
                           koru_trie::Duplicate::Replace);
  parts.hosts = hosts;
  parts.offline = true;
  return std::make_shared<koru_dns::resolver::DnsResolver>(std::move(parts));
}

}  // namespace listener_test
