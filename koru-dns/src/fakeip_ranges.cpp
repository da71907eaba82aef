#include <koru_dns/dns_resolver.hpp>
#include <koru_dns/fakeip.hpp>

#include "fakeip_setup.hpp"

namespace koru_dns::fakeip {

FakeIpRanges fake_ip_ranges(const resolver::Resolver& resolver) {
  FakeIpRanges out;
  const auto* dns = dynamic_cast<const resolver::DnsResolver*>(&resolver);
  if (!dns) return out;
  const FakeIpSlots& slots = dns->fake_ip();
  if (slots.v4) {
    out.gateway = slots.v4->gateway();
    out.range4 = FakeIpPool::IpNet{slots.v4->network(), slots.v4->prefix().prefix};
  }
  if (slots.v6) out.range6 = FakeIpPool::IpNet{slots.v6->network(), slots.v6->prefix().prefix};
  return out;
}

}  // namespace koru_dns::fakeip
