#pragma once
// The core's resolver: hosts, the answer cache, nameserver policy, the main
// and fallback nameservers, single-flight lookups and the fake-IP pools, with
// the entry points the rest of the core calls.
//
//   tunnel / TUN inbound:  co_await r->lookup_dispatch(host)      address or nothing, never fails
//   dialers, direct:       co_await r->lookup_first(host)         (HostResolver) first address or error
//                          co_await r->lookup(host)               (HostResolver) every address or error
//                          r->lookup_hosts(host)                  hosts and cache only, no network
//   DNS server (A/AAAA):   co_await r->lookup_for_query(name, 1 | 28)
//   DNS server (others):   co_await race_nameservers(r->nameservers(), name, qtype)
//   fake-IP mapping back:  r->host_for_address(ip)
//
// Built by `bootstrap` (or `from_plain`), completed by the configuration load
// (response rules, fake-IP pools, direct resolver) and immutable once shared,
// except for the cache, the in-flight maps and the pools, which lock for
// themselves. Log target: koru_dns::resolver.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/log_window.hpp>
#include <koru_dns/client.hpp>
#include <koru_dns/dns_cache.hpp>
#include <koru_dns/fakeip_pool.hpp>
#include <koru_dns/lookup_result.hpp>
#include <koru_dns/nameserver.hpp>
#include <koru_dns/resolver.hpp>

namespace koru_dns::fakeip {
struct FakeIpSlots;
}
namespace koru_dns::local_answer {
struct LocalView;
}

namespace koru_dns::resolver {

using client::ClientPtr;
using client::DnsClientError;
using ClientList = std::vector<ClientPtr>;

// What a lookup of a list gives: a result, an error, both or neither, and
// what each nameserver that failed said ("udp://192.0.2.53:53: query timed
// out after 5s").
struct QueryOutcome {
  std::optional<LookupResult> result;
  std::optional<DnsClientError> error;
  std::vector<std::string> failures;
};

// The answer of an A or AAAA question for the DNS server.
struct QueryAnswer {
  enum class Kind : std::uint8_t { Address, NoData, NxDomain };
  Kind kind = Kind::NoData;
  asio::ip::address ip;  // Address: of the asked family
  Ttl ttl{0};            // Address
  friend bool operator==(const QueryAnswer&, const QueryAnswer&) = default;
};

// Where the resolver's time and fixed peers come from; tests replace them.
struct ResolverSettings {
  // Asked over UDP port 53 to resolve nameserver host names when there are
  // no default nameservers and resolv.conf names none.
  std::vector<koru_common::SocketAddr> bootstrap_servers{{asio::ip::make_address("1.1.1.1"), 53},
                                                         {asio::ip::make_address("8.8.8.8"), 53}};
  // Its "nameserver" lines are asked first (loopback ones skipped).
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  // How long the other nameservers of a list get after the first answer
  // without addresses.
  std::chrono::steady_clock::duration grace = std::chrono::milliseconds(300);
  std::shared_ptr<koru_common::time::TimeSource> clock;  // the cache's and the grace's clock; null: steady
};

class DnsResolver;
using DnsResolverPtr = std::shared_ptr<DnsResolver>;

// A nameserver handle for the policy, around one DNS client.
class ClientNameserver final : public Nameserver {
 public:
  explicit ClientNameserver(ClientPtr client) : client_(std::move(client)) {}
  std::string describe() const override { return client_->label(); }
  asio::awaitable<koru_common::Result<std::vector<asio::ip::address>, std::string>> lookup_addresses(
      std::string host) override;
  const ClientPtr& client() const noexcept { return client_; }

 private:
  ClientPtr client_;
};

class DnsResolver final : public Resolver {
 public:
  struct Parts {
    ClientList nameservers;
    std::optional<ClientList> fallback;  // absent: no fallback group
    std::shared_ptr<const koru_trie::HostsTable> hosts;
    std::shared_ptr<const NameserverPolicy> policy;
    bool policy_exclusive = false;
    std::shared_ptr<const FallbackFilter> fallback_filter;
    bool use_hosts = true;
    bool ipv6 = false;
    bool offline = false;
    // Upstream lookups go to the platform's resolver, not to nameservers.
    bool system = false;
    EnhancedMode mode = EnhancedMode::Normal;
    ResolverSettings settings;
  };
  explicit DnsResolver(Parts parts);
  ~DnsResolver() override;

  // ---- koru_common::HostResolver (the dialers' hook) ----
  asio::awaitable<koru_common::IoResult<asio::ip::address>> lookup_first(std::string host) override;
  asio::awaitable<koru_common::IoResult<std::vector<asio::ip::address>>> lookup(std::string host) override;
  // Hosts table, then the answer cache; no network.
  std::optional<std::vector<asio::ip::address>> lookup_hosts(std::string_view host) override;

  // ---- Resolver (completed by the load) ----
  bool has_fake_ip_pool() const override;
  void install_response_rules(std::vector<ResponseRule> rules) override {
    response_rules_ = std::move(rules);
  }
  void set_direct_component(std::shared_ptr<Resolver> direct) override { direct_ = std::move(direct); }

  // ---- Lookups ----
  // Addresses (IPv4 first), none when nothing usable was found, or an error.
  asio::awaitable<koru_common::IoResult<std::optional<std::vector<asio::ip::address>>>> lookup_ips(
      std::string host);
  // The first address of lookup_ips, none, or its error.
  asio::awaitable<koru_common::IoResult<std::optional<asio::ip::address>>> resolve_first(std::string host);
  // The pre-resolve hint: an upstream error is logged at debug and gives none.
  asio::awaitable<std::optional<asio::ip::address>> lookup_dispatch(std::string host) override;
  // One A (1) or AAAA (28) question; none for other types and when nothing
  // is known. Never fails.
  asio::awaitable<std::optional<QueryAnswer>> lookup_for_query(std::string host, std::uint16_t qtype);
  // One upstream lookup shared by every concurrent caller of the same host
  // and family set; its leader stores the answer in the cache. A lookup that
  // fails is logged as a warning with what each nameserver said, once per
  // name in 30 seconds and at most 10 times in 30 seconds in all (the next
  // warning counts those left out).
  asio::awaitable<koru_common::IoResult<std::optional<LookupResult>>> lookup_singleflight(std::string host,
                                                                                          QueryFamilies want);
  // Policy, fallback-filter domains, main, then fallback servers.
  asio::awaitable<QueryOutcome> lookup_upstream(std::string host, QueryFamilies want);

  // The DNS server's forwarding of a question of another type than A and
  // AAAA, raced over each group in turn: an exclusive policy entry alone;
  // names of the fallback filter's domains to the fallback group alone; else
  // the policy entry, the main group, then the fallback group. None when
  // every group tried failed.
  asio::awaitable<std::optional<message::Message>> forward_question(message::Name name, std::uint16_t qtype);
  // Whether fake-IP mode takes over the address answers of the name.
  bool answers_with_fake_ip(std::string_view name) const;

  // The host a fake-IP pool or an earlier answer gives for the address.
  std::optional<std::string> host_for_address(const asio::ip::address& ip) const;
  // Keeps addresses in order, without IPv6 ones while IPv6 is off and
  // without those inside a fake-IP pool's range; none when nothing is left.
  std::optional<std::vector<asio::ip::address>> filter_addresses(
      const std::vector<asio::ip::address>& list) const;
  void cache_answer(std::string_view host, const LookupResult& result);
  // The first cached address of the family with its remaining lifetime,
  // cached NODATA or NXDOMAIN, or none.
  std::optional<QueryAnswer> cached_address(std::string_view host, bool v6) const;
  // What the DNS server's local answers read: hosts, mode, pools, rules and
  // this cache. Valid while the resolver lives.
  local_answer::LocalView local_view() const;

  const ClientList& nameservers() const noexcept { return nameservers_; }
  const std::optional<ClientList>& fallback() const noexcept { return fallback_; }
  const cache::DnsCache& cache() const noexcept { return cache_; }
  cache::DnsCache& cache() noexcept { return cache_; }
  fakeip::FakeIpSlots& fake_ip() noexcept { return *fake_ip_; }
  const fakeip::FakeIpSlots& fake_ip() const noexcept { return *fake_ip_; }
  const std::vector<ResponseRule>& response_rules() const noexcept { return response_rules_; }
  const std::shared_ptr<Resolver>& direct() const noexcept { return direct_; }
  bool ipv6() const noexcept { return ipv6_; }
  bool use_hosts() const noexcept { return use_hosts_; }
  bool offline() const noexcept { return offline_; }
  bool system() const noexcept { return system_; }
  EnhancedMode mode() const noexcept { return mode_; }
  const std::shared_ptr<const koru_trie::HostsTable>& hosts() const noexcept { return hosts_; }
  // Lookups in flight for the family set (tests).
  std::size_t inflight(QueryFamilies want) const;

  struct Flight;
  struct InflightMap {
    static constexpr std::size_t kShards = 8;
    struct Shard {
      mutable std::shared_mutex mu;
      std::unordered_map<std::string, std::shared_ptr<Flight>> map;
    };
    std::array<Shard, kShards> shards;
    std::uint64_t key = 0;
    Shard& shard_for(std::string_view host);
  };

 private:
  asio::awaitable<QueryOutcome> query_list(const ClientList& list, const std::string& host,
                                           QueryFamilies want);
  asio::awaitable<QueryOutcome> query_fallback(const std::string& host, QueryFamilies want);
  void warn_failed(const std::string& host, const std::vector<std::string>& failures,
                   const DnsClientError& error);
  InflightMap& inflight_map(QueryFamilies want);

  ClientList nameservers_;
  std::optional<ClientList> fallback_;
  std::shared_ptr<const koru_trie::HostsTable> hosts_;
  std::shared_ptr<const NameserverPolicy> policy_;
  bool policy_exclusive_;
  std::shared_ptr<const FallbackFilter> fallback_filter_;
  std::vector<ResponseRule> response_rules_;
  std::unique_ptr<fakeip::FakeIpSlots> fake_ip_;
  std::shared_ptr<Resolver> direct_;
  bool use_hosts_;
  bool ipv6_;
  bool offline_;
  bool system_;
  EnhancedMode mode_;
  ResolverSettings settings_;
  cache::DnsCache cache_;
  struct CacheProbeView;
  std::unique_ptr<CacheProbeView> cache_probe_;
  // Which names' failed lookups, and which upstreams' failures, were warned
  // about lately.
  std::unique_ptr<koru_common::log::WarnWindow> failure_log_;
  std::unique_ptr<koru_common::log::WarnWindow> upstream_log_;
  std::array<InflightMap, 3> inflight_;
};

// ---- One nameserver, one list ----

// One nameserver's answer for the wanted families: A, AAAA, or both under
// the client's one deadline (only A while `ipv6` is off). The result's text is
// the client's label.
asio::awaitable<client::ClientResult<LookupResult>> lookup_set(ClientPtr client, std::string host,
                                                               QueryFamilies want, bool ipv6);

struct QueryOptions {
  std::chrono::steady_clock::duration grace = std::chrono::milliseconds(300);
  std::shared_ptr<koru_common::time::TimeSource> clock;  // null: steady
  // Where a nameserver's failure is warned about (naming it, once per
  // window); none: at debug only.
  koru_common::log::WarnWindow* upstream_failures = nullptr;
};
// Every nameserver at once: an answer with addresses wins at once; answers
// without addresses end the run when all have finished or `grace` after the
// first of them; TTLs are bounded to 10..3600 s; errors are weighed.
asio::awaitable<QueryOutcome> query_nameservers(ClientList list, std::string host, QueryFamilies want,
                                                bool ipv6, QueryOptions options = {});
// One question of any type raced over the list: the first response wins and
// the other queries are cancelled; a failed query drops out of the race.
// None when every query failed (or the list is empty).
asio::awaitable<std::optional<message::Message>> race_nameservers(ClientList list, message::Name name,
                                                                  std::uint16_t qtype);
// The recorded error against a new one: an I/O error with an OS code (or out
// of memory) stays over one that is not such an error.
void merge_error(std::optional<DnsClientError>& recorded, DnsClientError next);
// A DNS error as an I/O error: Timeout is TimedOut, an I/O error keeps its
// kind, everything else is Other.
koru_common::IoError dns_error_to_io(const DnsClientError& error);

// ---- Construction ----

// The client of one parsed nameserver: a host name with a proxy keeps the
// name for the proxy (placeholder 192.0.2.1); a host name found in
// `addresses` is dialled there, one not found at the placeholder.
ClientPtr build_nameserver(const upstream::UpstreamSpec& spec, const AddressMap& addresses,
                           koru_common::AdapterPtr proxy);

// The servers that resolve nameserver host names without default
// nameservers: the system's (port 53), else the settings' fixed ones.
std::vector<koru_common::SocketAddr> bootstrap_servers(const ResolverSettings& settings);

// The IPv4 and IPv6 "nameserver" lines of a resolv.conf, loopback ones
// skipped; none when the file cannot be read.
std::vector<asio::ip::address> system_nameservers(const std::filesystem::path& resolv_conf);

class ResolverBuildError {
 public:
  enum class Kind : std::uint8_t {
    DefaultNameserverNotIpLiteral,
    BootstrapFailed,
    ParseNameserver,
    UnknownProxy
  };
  Kind kind = Kind::UnknownProxy;
  std::string first;   // nameserver text, or host
  std::string second;  // cause, or proxy
  std::string message() const;
};

// Checks the lists, binds proxies, resolves the nameservers' host names
// (default nameservers at 3 s each, else the system's nameservers, else the
// fixed bootstrap servers) and builds the resolver.
asio::awaitable<koru_common::Result<DnsResolverPtr, ResolverBuildError>> bootstrap(
    ResolverSpec spec, ResolverSettings settings = {});
// The resolver without a DNS section: plain UDP clients on port 53, or the
// platform's resolver.
DnsResolverPtr from_plain(PlainResolverSpec spec, ResolverSettings settings = {});

}  // namespace koru_dns::resolver
