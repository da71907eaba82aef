#pragma once
// What the DNS section build hands to the resolver subsystem, and the narrow
// seam through which it asks that subsystem for nameservers, resolvers and
// fake-IP pools. The resolver subsystem implements `DnsFactory` and installs
// it with `set_dns_factory`; until one is installed every operation fails
// with a text that names the missing piece.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <koru_common/adapter.hpp>
#include <koru_common/host_resolver.hpp>
#include <koru_common/inbound_access.hpp>
#include <koru_common/nameserver_spec.hpp>
#include <koru_common/result.hpp>
#include <koru_rules/domain_matcher.hpp>
#include <koru_rules/nameserver_policy.hpp>
#include <koru_trie/hosts.hpp>
#include <koru_trie/trie.hpp>

namespace koru_config {
struct RawDns;
namespace mmdb {
class Database;
}
}  // namespace koru_config

namespace koru_config::dns_runtime {

enum class EnhancedMode : std::uint8_t { Normal = 0, RedirHost = 1, FakeIp = 2 };

// Proxies by exact name.
using ProxyMap = std::map<std::string, koru_common::AdapterPtr, std::less<>>;

// One built nameserver (a DNS client with its transport), shared by identity.
class Nameserver {
 public:
  virtual ~Nameserver() = default;
  // The upstream's text form, for messages.
  virtual std::string describe() const = 0;
  // An address lookup of `host` (the caller bounds it in time).
  virtual asio::awaitable<koru_common::Result<std::vector<asio::ip::address>, std::string>> lookup_addresses(
      std::string host) = 0;
};
using NameserverHandle = std::shared_ptr<Nameserver>;

using NameserverPolicy = koru_rules::NameserverPolicy<NameserverHandle>;

// Host name -> address found by a policy bootstrap.
using AddressMap = std::map<std::string, asio::ip::address, std::less<>>;

// The fallback filter of the main resolver: when its answer is not to be
// relied on, the fallback nameservers answer instead.
struct FallbackFilter {
  std::string country_code = "CN";
  std::vector<koru_common::inbound_access::IpNet> networks;  // as written, host bits kept
  koru_trie::DomainTrie<> domains;
  std::shared_ptr<const mmdb::Database> country_db;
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
  std::vector<koru_common::upstream::ParsedNameserver> nameservers;
  std::vector<koru_common::upstream::ParsedNameserver> fallback;
  std::vector<koru_common::upstream::ParsedNameserver> default_nameservers;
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

// The resolver without a DNS section: one plain UDP client per address.
struct PlainResolverSpec {
  std::vector<asio::ip::address> nameservers;  // port 53
  std::vector<asio::ip::address> fallback;
  EnhancedMode mode = EnhancedMode::Normal;
  std::shared_ptr<koru_trie::HostsTable> hosts;
  bool use_hosts = true;
  bool ipv6 = false;
};

// One fake-IP pool: the IPv4 pool reads "fake-ip-range" (default
// 198.18.0.1/16), "fake-ip-filter" and "fake-ip-filter-mode" of the block;
// the IPv6 pool uses `range6`.
struct FakeIpSpec {
  const RawDns* dns = nullptr;  // valid for the setup call only
  bool store_fake_ip = false;
  std::filesystem::path persist_path;
  bool strict = false;
  std::optional<koru_common::inbound_access::IpNet> range6;
};

// A resolver record of the resolver subsystem. Once the load has built it,
// the DNS-node slot holds it and "dns" outbounds resolve through it.
class Resolver : public koru_common::HostResolver {};
using ResolverPtr = std::shared_ptr<Resolver>;

class DnsFactory {
 public:
  virtual ~DnsFactory() = default;
  // A nameserver for one parsed text: a proxied one keeps its host for the
  // proxy to resolve; a host found in `addresses` is dialled at that address.
  virtual koru_common::Result<NameserverHandle, std::string> build_nameserver(
      const koru_common::upstream::ParsedNameserver& spec, const AddressMap& addresses,
      koru_common::AdapterPtr proxy) = 0;
  // Resolves the host names of the lists and makes the resolver.
  virtual asio::awaitable<koru_common::Result<ResolverPtr, std::string>> bootstrap(ResolverSpec spec) = 0;
  virtual koru_common::Result<ResolverPtr, std::string> from_addresses(PlainResolverSpec spec) = 0;
  virtual asio::awaitable<koru_common::Result<void, std::string>> setup_fake_ip(ResolverPtr resolver,
                                                                               FakeIpSpec spec) = 0;
  virtual bool has_fake_ip_pool(const Resolver& resolver) const = 0;
  virtual void install_response_rules(Resolver& resolver, std::vector<ResponseRule> rules) = 0;
  virtual void set_direct_component(Resolver& main, ResolverPtr direct) = 0;
};

// The installed factory, or one whose every operation fails with
// "DNS resolver subsystem is not available in this build (<operation>)".
std::shared_ptr<DnsFactory> dns_factory();
void set_dns_factory(std::shared_ptr<DnsFactory> factory);

}  // namespace koru_config::dns_runtime
