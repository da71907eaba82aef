#pragma once
// The resolver records: what a resolver is made from (nameserver lists,
// hosts, policy, fallback filter, mode), the response rules it applies to its
// answers, and the resolver itself. The configuration load fills the specs
// and hands them to the DnsFactory (koru_dns/dns_factory.hpp).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include <koru_common/adapter.hpp>
#include <koru_common/host_resolver.hpp>
#include <koru_common/inbound_access.hpp>
#include <koru_dns/upstream.hpp>
#include <koru_dns/country_lookup.hpp>
#include <koru_dns/nameserver.hpp>
#include <koru_rules/domain_matcher.hpp>
#include <koru_trie/hosts.hpp>
#include <koru_trie/trie.hpp>

namespace koru_dns::resolver {

enum class EnhancedMode : std::uint8_t { Normal = 0, RedirHost = 1, FakeIp = 2 };

// Proxies by exact name.
using ProxyMap = std::map<std::string, koru_common::AdapterPtr, std::less<>>;

// The fallback filter of the main resolver: when its answer is not to be
// relied on, the fallback nameservers answer instead.
struct FallbackFilter {
  std::string country_code = "CN";
  std::vector<koru_common::inbound_access::IpNet> networks;  // as written, host bits kept
  koru_trie::DomainTrie<> domains;
  std::shared_ptr<const CountryLookup> country_db;
  bool geoip = false;  // true exactly when country_db is present
};

enum class ResponseAction : std::uint8_t { NoData, Refused, Address, FakeIp, Forward };

struct ResponseRule {
  std::vector<std::uint16_t> types;  // empty: every type
  ResponseAction action = ResponseAction::NoData;
  std::optional<asio::ip::address> address;  // Address only
  std::optional<std::uint32_t> ttl;          // Address only (60 when not written)
  koru_rules::DomainMatcher condition;
};

struct ResolverSpec {
  std::vector<koru_dns::upstream::ParsedNameserver> nameservers;
  std::vector<koru_dns::upstream::ParsedNameserver> fallback;
  std::vector<koru_dns::upstream::ParsedNameserver> default_nameservers;
  std::shared_ptr<koru_trie::HostsTable> hosts;
  bool use_hosts = true;
  bool ipv6 = false;
  bool offline = false;
  EnhancedMode mode = EnhancedMode::Normal;
  std::shared_ptr<const NameserverPolicy> policy;
  bool policy_exclusive = false;
  std::shared_ptr<const FallbackFilter> fallback_filter;
  ProxyMap proxies;
};

// The resolver without a DNS section: one plain UDP client per address, or
// with `system` the platform's resolver instead of nameservers.
struct PlainResolverSpec {
  std::vector<asio::ip::address> nameservers;  // port 53
  // Names the hosts table does not answer go to the platform's resolver
  // (getaddrinfo: the hosts file, then the system's nameservers).
  bool system = false;
  std::vector<asio::ip::address> fallback;
  EnhancedMode mode = EnhancedMode::Normal;
  std::shared_ptr<koru_trie::HostsTable> hosts;
  bool use_hosts = true;
  bool ipv6 = false;
};

// A resolver made by the factory. Once the load has built it, the DNS-node
// slot holds it and "dns" outbounds resolve through it. The load completes it
// with the operations below before it shares the resolver with anything.
class Resolver : public koru_common::HostResolver {
 public:
  // True once a fake-IP pool is installed in it.
  virtual bool has_fake_ip_pool() const = 0;
  // The response rules it applies to its answers, in order.
  virtual void install_response_rules(std::vector<ResponseRule> rules) = 0;
  // The resolver that answers for direct connections ("direct-nameserver").
  virtual void set_direct_component(std::shared_ptr<Resolver> direct) = 0;
  // The pre-resolve hint of the tunnel: the first address, or none; never
  // fails. A failed lookup is a debug line ("pre-resolve hint for {} dropped
  // upstream error: {}"); a name without addresses is silent.
  virtual asio::awaitable<std::optional<asio::ip::address>> lookup_dispatch(std::string host);
};
using ResolverPtr = std::shared_ptr<Resolver>;

}  // namespace koru_dns::resolver
