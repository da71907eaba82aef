#pragma once
// The seam through which the configuration load asks the resolver subsystem
// for nameservers, resolvers and fake-IP pools. Unless another factory is
// installed with `set_dns_factory` (tests record what the load asks), the
// resolver subsystem's own answers: koru_dns::resolver's clients, bootstrap
// and resolver, and the fake-IP set-up.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include <koru_common/adapter.hpp>
#include <koru_dns/upstream.hpp>
#include <koru_common/result.hpp>
#include <koru_dns/fakeip.hpp>
#include <koru_dns/nameserver.hpp>
#include <koru_dns/resolver.hpp>

namespace koru_dns {

namespace resolver {
struct ResolverSettings;
}

class DnsFactory {
 public:
  virtual ~DnsFactory() = default;
  // A nameserver for one parsed text: a proxied one keeps its host for the
  // proxy to resolve; a host found in `addresses` is dialled at that address.
  virtual koru_common::Result<NameserverHandle, std::string> build_nameserver(
      const koru_dns::upstream::ParsedNameserver& spec, const AddressMap& addresses,
      koru_common::AdapterPtr proxy) = 0;
  // Resolves the host names of the lists and makes the resolver.
  virtual asio::awaitable<koru_common::Result<resolver::ResolverPtr, std::string>> bootstrap(
      resolver::ResolverSpec spec) = 0;
  virtual koru_common::Result<resolver::ResolverPtr, std::string> from_addresses(
      resolver::PlainResolverSpec spec) = 0;
  // Installs one fake-IP pool into `resolver`.
  virtual asio::awaitable<koru_common::Result<void, std::string>> setup_fake_ip(
      resolver::ResolverPtr resolver, fakeip::FakeIpSpec spec) = 0;
};

// The installed factory, or the resolver subsystem's own.
std::shared_ptr<DnsFactory> dns_factory();
// The resolver subsystem's factory with its settings (bootstrap servers,
// resolv.conf path, clock).
std::shared_ptr<DnsFactory> resolver_factory(resolver::ResolverSettings settings);
void set_dns_factory(std::shared_ptr<DnsFactory> factory);

}  // namespace koru_dns
