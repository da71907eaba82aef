// The resolver's lookups: hosts, cache, single-flight, the upstream order of
// policy, main and fallback servers, and the entry points built on them.

#include <koru_dns/dns_resolver.hpp>

#include <algorithm>
#include <mutex>
#include <random>
#include <variant>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/conn_notes.hpp>
#include <koru_common/log.hpp>
#include <koru_common/socket_protect.hpp>

#include "fakeip_setup.hpp"
#include "hosts.hpp"
#include "local_answer.hpp"
#include "resolver/notes.hpp"

namespace koru_dns::resolver {
namespace {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoResult;
using Address = asio::ip::address;
using Wake = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

// Maps a family set to its slot in inflight_: the bits minus one, so bits 1 give slot 0 and bits 3
// give slot 2. An empty set must not come here, since 0 - 1 wraps to the largest size_t.
std::size_t family_index(QueryFamilies want) { return static_cast<std::size_t>(want.bits) - 1; }

bool contains(const koru_common::inbound_access::IpNet& net, const Address& ip) { return net.contains(ip); }

// Raises the error asio itself uses for a cancelled operation, so callers handle a cancelled wait
// like any other aborted call.
[[noreturn]] void throw_aborted() { throw asio::system_error(asio::error::operation_aborted); }

// The platform resolver's addresses for a name (getaddrinfo: the hosts file,
// then the system's nameservers), IPv4 first, each once.
asio::awaitable<IoResult<std::vector<Address>>> system_addresses(std::string host) {
  auto system = co_await koru_common::socket_protect::system_resolve(host, 0);
  if (!system) co_return fail(std::move(system.error()));
  std::vector<Address> ips;
  for (const auto& sa : *system) ips.push_back(sa.ip);
  std::sort(ips.begin(), ips.end(), [](const Address& a, const Address& b) {
    if (a.is_v4() != b.is_v4()) return a.is_v4();
    return a.is_v4() ? a.to_v4().to_bytes() < b.to_v4().to_bytes()
                     : a.to_v6().to_bytes() < b.to_v6().to_bytes();
  });
  ips.erase(std::unique(ips.begin(), ips.end()), ips.end());
  co_return ips;
}

constexpr std::string_view kSystemLabel = "system resolver";

// The platform resolver's answer as an upstream one. It has no TTL and is
// not cached: the next lookup asks the platform again.
asio::awaitable<QueryOutcome> system_lookup(std::string host, QueryFamilies want,
                                            std::shared_ptr<koru_common::ConnNotes> notes) {
  QueryOutcome out;
  auto got = co_await system_addresses(host);
  if (!got) {
    // The message is read for the failure list and the note first; the error is moved away after
    // that.
    out.failures.push_back(fmt::format("{}: {}", kSystemLabel, got.error().message()));
    note(notes, fmt::format("The {} failed for {}: {}", kSystemLabel, host, got.error().message()));
    out.error = DnsClientError::io(std::move(got.error()));
    co_return out;
  }
  std::vector<Address> v4, v6;
  // The platform is asked for both families whatever the caller wants, so the list is split here
  // and only the wanted halves are passed on.
  for (const Address& a : *got) (a.is_v4() ? v4 : v6).push_back(a);
  LookupResult r;
  r.text = std::string(kSystemLabel);
  // A family without addresses becomes an explicit "no data" slot, which tells the caller that it
  // was asked and came back empty, unlike a family left out of `want`.
  const auto slot = [](std::vector<Address> list) {
    return list.empty() ? FamilySlot::no_data(Ttl{0}) : FamilySlot::of_addresses(std::move(list), Ttl{0});
  };
  if (want.wants_ipv4()) r.v4 = slot(std::move(v4));
  if (want.wants_ipv6()) r.v6 = slot(std::move(v6));
  note(notes, fmt::format("The {} answered {} → {}", kSystemLabel, host, address_text(r.addresses())));
  out.result = std::move(r);
  co_return out;
}

}  // namespace

// The failure log decides per host whether a line is written. No value from admit means this
// failure is kept quiet; a number means write it and say how many others were left out since.
void DnsResolver::warn_failed(const std::string& host, const std::vector<std::string>& failures,
                              const DnsClientError& error) {
  const auto now = settings_.clock ? settings_.clock->now() : std::chrono::steady_clock::now();
  const std::optional<std::size_t> left_out = failure_log_->admit(host, now);
  if (!left_out) return;
  std::string causes;
  for (const std::string& f : failures) causes += (causes.empty() ? "" : "; ") + f;
  // With no per-server failures collected, the overall error is the only cause there is to show.
  if (causes.empty()) causes = error.message();
  std::string text = fmt::format("DNS lookup of {} failed: {}", host, causes);
  if (*left_out > 0)
    text += fmt::format(" ({} more failed lookups not logged in the last {} s)", *left_out,
                        failure_log_->window_seconds());
  koru_common::log::warn("koru_dns::resolver", text, {{"host", host}});
}

// ---- Nameserver handle -------------------------------------------------------

asio::awaitable<koru_common::Result<std::vector<Address>, std::string>> ClientNameserver::lookup_addresses(
    std::string host) {
  auto r = co_await lookup_set(client_, std::move(host), QueryFamilies::both(), true);
  if (!r) co_return fail(r.error().message());
  co_return r->addresses();
}

// ---- Single-flight state -----------------------------------------------------

using Outcome = IoResult<std::optional<LookupResult>>;

// One running lookup, shared by its leader and the callers waiting on it. The mutex guards all the
// other fields. Closed with a null value means the leader ended without an outcome, and the
// waiters must start again.
struct DnsResolver::Flight {
  std::mutex mu;
  bool closed = false;
  std::shared_ptr<const Outcome> value;
  std::vector<std::shared_ptr<Wake>> waiters;

  // Ends the flight, with or without a value, and wakes every waiter.
  void close(std::shared_ptr<const Outcome> v) {
    // The waiters are swapped out under the lock and woken after it is released, so a woken caller
    // can take the mutex at once. A second close does nothing and the first value stands.
    std::vector<std::shared_ptr<Wake>> woken;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      value = std::move(v);
      woken.swap(waiters);
    }
    // Each channel has room for one message, so a wake sent before its waiter has begun to receive
    // is kept and not lost.
    for (auto& w : woken) w->try_send(asio::error_code{}, 0);
  }
};

// Mixes the map's own key into the hash, multiplies to spread the bits and picks the shard from
// the product's high bits. The key must stay fixed while entries exist, or a host would be looked
// for in the wrong shard.
DnsResolver::InflightMap::Shard& DnsResolver::InflightMap::shard_for(std::string_view host) {
  const std::size_t h = std::hash<std::string_view>{}(host) ^ key;
  return shards[(h * 0x9E3779B97F4A7C15ull >> 40) % kShards];
}

namespace {

// Held by a leader from insertion to completion: its end removes the entry
// and closes the flight, so a cancelled leader leaves neither behind and its
// waiters retry.
struct InflightGuard {
  // Points into the resolver's own map, so the resolver must outlive the leader's coroutine.
  DnsResolver::InflightMap::Shard* shard;
  std::string key;
  std::shared_ptr<DnsResolver::Flight> flight;
  // Stays null until the leader has an outcome; an exception or cancellation before that closes
  // the flight with null.
  std::shared_ptr<const Outcome> value;
  ~InflightGuard() {
    {
      std::unique_lock lock(shard->mu);
      auto it = shard->map.find(key);
      // Erases the entry only if it still holds this flight, so a newer flight under the same host
      // is left alone.
      if (it != shard->map.end() && it->second == flight) shard->map.erase(it);
    }
    // Closing comes after the erase. In the other order a waiter woken with no value could find
    // the closed flight still in the map and go round again on it.
    flight->close(std::move(value));
  }
};

}  // namespace

// Lets the local answer code read the resolver's cache through a narrow interface. It keeps a
// plain pointer to the resolver that owns it.
struct DnsResolver::CacheProbeView final : local_answer::AnswerCacheView {
  explicit CacheProbeView(const DnsResolver* o) : owner(o) {}
  const DnsResolver* owner;
  local_answer::CacheProbe probe(std::string_view name, bool v6) const override;
};

// ---- Construction ------------------------------------------------------------

DnsResolver::DnsResolver(Parts parts)
    : nameservers_(std::move(parts.nameservers)),
      fallback_(std::move(parts.fallback)),
      hosts_(std::move(parts.hosts)),
      policy_(std::move(parts.policy)),
      policy_exclusive_(parts.policy_exclusive),
      fallback_filter_(std::move(parts.fallback_filter)),
      fake_ip_(std::make_unique<fakeip::FakeIpSlots>()),
      use_hosts_(parts.use_hosts),
      ipv6_(parts.ipv6),
      offline_(parts.offline),
      system_(parts.system),
      mode_(parts.mode),
      settings_(std::move(parts.settings)),
      cache_(4096, settings_.clock) {
  // The view stores `this`, so the resolver has to stay at one address for its whole life.
  cache_probe_ = std::make_unique<CacheProbeView>(this);
  // Failed lookups and failing upstreams are warned about once per name or
  // upstream in 30 seconds, ten lines at most in that time.
  failure_log_ = std::make_unique<koru_common::log::WarnWindow>(std::chrono::seconds(30), 10);
  upstream_log_ = std::make_unique<koru_common::log::WarnWindow>(std::chrono::seconds(30), 10);
  std::random_device rd;
  // Two draws of random_device fill the high and low halves of a 64-bit key, and each family set's
  // map gets its own.
  for (auto& m : inflight_) m.key = (static_cast<std::uint64_t>(rd()) << 32) | rd();
}

DnsResolver::~DnsResolver() = default;

bool DnsResolver::has_fake_ip_pool() const { return fake_ip_->v4 || fake_ip_->v6; }

DnsResolver::InflightMap& DnsResolver::inflight_map(QueryFamilies want) {
  return inflight_[family_index(want)];
}

std::size_t DnsResolver::inflight(QueryFamilies want) const {
  // Shards are locked one after another, so under load the sum is not a snapshot of a single
  // moment.
  std::size_t n = 0;
  for (const auto& shard : inflight_[family_index(want)].shards) {
    std::shared_lock lock(shard.mu);
    n += shard.map.size();
  }
  return n;
}

// ---- Local sources -----------------------------------------------------------

std::optional<std::vector<Address>> DnsResolver::filter_addresses(const std::vector<Address>& list) const {
  // Keeps the order of the list but drops IPv6 when it is switched off, and addresses inside the
  // fake-IP ranges, which stand for names and cannot be dialled as real hosts.
  std::vector<Address> out;
  for (const auto& ip : list) {
    if (ip.is_v6() && !ipv6_) continue;
    if (fake_ip_->v4 && ip.is_v4() && contains(fake_ip_->v4->prefix(), ip)) continue;
    if (fake_ip_->v6 && ip.is_v6() && contains(fake_ip_->v6->prefix(), ip)) continue;
    out.push_back(ip);
  }
  // Nothing left is reported as no value, never as an empty list, so callers can go on to their
  // next source with a plain test.
  if (out.empty()) return std::nullopt;
  return out;
}

// Answers from hosts and cache alone and never asks a server. If the hosts addresses are all
// filtered out, the cache is still tried under the original name.
std::optional<std::vector<Address>> DnsResolver::lookup_hosts(std::string_view host) {
  std::string name(host);
  if (use_hosts_ && hosts_) {
    auto match = hosts::follow_alias_chain(*hosts_, host);
    if (auto* list = std::get_if<const std::vector<Address>*>(&match)) {
      if (auto kept = filter_addresses(**list)) return kept;
    } else if (auto* dangling = std::get_if<hosts::DanglingName>(&match)) {
      // The alias chain ended at a name with no addresses in hosts, so the cache is asked for that
      // name and not for the alias.
      name = dangling->name;
    }
  }
  auto cached = cache_.lookup(name);
  if (!cached) return std::nullopt;
  return filter_addresses(cached->addresses);
}

std::optional<std::string> DnsResolver::host_for_address(const Address& ip) const {
  // Fake addresses are checked first, as they are handed out by this resolver for one name; the
  // cache's reverse lookup covers the real ones.
  if (auto host = fake_ip_->host_for_address(ip)) return host;
  return cache_.lookup_address(ip);
}

void DnsResolver::cache_answer(std::string_view host, const LookupResult& result) {
  // Each family is merged on its own, so storing an IPv6 answer does not need an IPv4 one beside
  // it. Negative answers are stored too, with their own TTL.
  const auto store = [&](const FamilySlot& slot, QueryFamilies family) {
    switch (slot.kind) {
      case FamilySlot::Kind::Addresses:
        cache_.lookup_merge(host, family, cache::AnswerKind::Addresses, slot.addresses, slot.ttl,
                            result.text);
        break;
      case FamilySlot::Kind::NoData:
        cache_.lookup_merge(host, family, cache::AnswerKind::NoData, {}, slot.ttl, result.text);
        break;
      case FamilySlot::Kind::NxDomain:
        cache_.lookup_merge(host, family, cache::AnswerKind::NxDomain, {}, slot.ttl, result.text);
        break;
      case FamilySlot::Kind::Failed:
      // Nothing is stored for a family that failed or was not asked, so it stays absent and a
      // later lookup asks for it again.
      case FamilySlot::Kind::NotAsked:
        break;
    }
  };
  store(result.v4, QueryFamilies::ipv4());
  store(result.v6, QueryFamilies::ipv6());
}

// ---- Upstream order ------------------------------------------------------------

asio::awaitable<QueryOutcome> DnsResolver::query_list(const ClientList& list, const std::string& host,
                                                      QueryFamilies want) {
  QueryOptions options;
  options.grace = settings_.grace;
  options.clock = settings_.clock;
  options.upstream_failures = upstream_log_.get();
  co_return co_await query_nameservers(list, host, want, ipv6_, std::move(options));
}

asio::awaitable<QueryOutcome> DnsResolver::query_fallback(const std::string& host, QueryFamilies want) {
  // Without fallback servers the outcome is blank: no result, no error and no failures, so
  // absorbing it changes nothing.
  if (!fallback_) co_return QueryOutcome{};
  co_return co_await query_list(*fallback_, host, want);
}

namespace {

ClientList clients_of(const std::vector<NameserverHandle>& handles) {
  // Handles of another kind than ClientNameserver are skipped, so the result can be shorter than
  // the input or even empty.
  ClientList out;
  for (const auto& h : handles)
    if (auto c = std::dynamic_pointer_cast<ClientNameserver>(h)) out.push_back(c->client());
  return out;
}

bool rejects(const FallbackFilter& filter, const std::vector<Address>& list) {
  // One address inside one listed network is enough to reject the whole answer, with or without
  // the country check. Networks of the other family are passed over.
  for (const auto& ip : list)
    for (const auto& net : filter.networks)
      if (net.network.is_v4() == ip.is_v4() && net.contains(ip)) return true;
  if (!filter.geoip || !filter.country_db || list.empty()) return false;
  for (const auto& ip : list) {
    // An address with no known country does not count against the answer. With country code AA,
    // the codes {AA, unknown} pass, while {AA, BB} are rejected.
    auto code = filter.country_db->country_code(ip);
    if (code && *code != filter.country_code) return true;
  }
  return false;
}

}  // namespace

asio::awaitable<QueryOutcome> DnsResolver::lookup_upstream(std::string host, QueryFamilies want) {
  koru_common::log::debug("koru_dns::resolver", "DNS lookup", {{"host", host}, {"want", want.debug_text()}});
  auto notes = co_await koru_common::conn_notes::current();
  // In system mode the platform's answer is final: policy, filter and fallback servers are not
  // consulted.
  if (system_) co_return co_await system_lookup(std::move(host), want, std::move(notes));
  const NameserverPolicy::List* policy_entry = policy_ ? policy_->find(host) : nullptr;
  if (policy_entry && policy_exclusive_) {
    note(notes, fmt::format("nameserver-policy exclusively handles {}", host));
    if (policy_entry->empty()) {
      koru_common::log::debug("koru_dns::resolver",
                              "exclusive nameserver-policy entry has no nameservers; dropping the query",
                              {{"host", host}});
      note(notes, fmt::format("exclusive nameserver-policy for {} has no nameservers — query dropped", host));
    }
    // An exclusive entry's outcome is returned whatever it is, even a failure, so the name never
    // reaches the main or fallback servers.
    co_return co_await query_list(clients_of(*policy_entry), host, want);
  }
  // This test comes before the ordinary policy step, so a name in the filter's domains goes to the
  // fallback servers even when a non-exclusive policy entry matches it.
  if (fallback_filter_ && fallback_filter_->domains.search(host) != nullptr) {
    note(notes, fmt::format("fallback-filter sends {} to the fallback servers", host));
    co_return co_await query_fallback(host, want);
  }
  // What the steps below gather: the first answer without addresses, the merged error, and each
  // server's failure text for the warning.
  std::optional<LookupResult> saved;
  std::optional<DnsClientError> recorded;
  std::vector<std::string> failures;
  // The error and the failures of one list's outcome join the lookup's.
  const auto absorb = [&](QueryOutcome& got) {
    if (got.error) merge_error(recorded, std::move(*got.error));
    for (auto& f : got.failures) failures.push_back(std::move(f));
  };
  // An answer with addresses ends the lookup (through the fallback servers
  // when the filter rejects it); one without is saved first come.
  const auto handle = [&](QueryOutcome got) -> asio::awaitable<std::optional<QueryOutcome>> {
    // This coroutine uses the outer locals by reference, so each call must be awaited at once, as
    // below, while they are alive.
    absorb(got);
    if (!got.result) co_return std::nullopt;
    const auto addresses = got.result->addresses();
    if (!addresses.empty()) {
      if (fallback_filter_ && rejects(*fallback_filter_, addresses)) {
        note(notes,
             fmt::format("fallback-filter rejects {}; asking the fallback servers", address_text(addresses)));
        QueryOutcome fb = co_await query_fallback(host, want);
        absorb(fb);
        // After a rejection the fallback outcome is final even when it has no addresses. The
        // rejected addresses are not brought back.
        co_return QueryOutcome{std::move(fb.result), recorded, std::move(failures)};
      }
      co_return QueryOutcome{std::move(got.result), recorded, std::move(failures)};
    }
    // If the policy servers say "no data" and the main servers then say the name does not exist,
    // the first of the two is returned unless a later list finds addresses.
    if (!saved) saved = std::move(got.result);
    co_return std::nullopt;
  };
  if (policy_entry) {
    note(notes, fmt::format("nameserver-policy matched {}", host));
    if (auto done = co_await handle(co_await query_list(clients_of(*policy_entry), host, want)))
      co_return std::move(*done);
  }
  if (auto done = co_await handle(co_await query_list(nameservers_, host, want))) co_return std::move(*done);
  // Reached when the earlier lists gave no addresses, whether they failed or answered without any.
  // Addresses from here are not put through the filter again.
  QueryOutcome fb = co_await query_fallback(host, want);
  absorb(fb);
  if (fb.result) {
    if (!fb.result->addresses().empty())
      co_return QueryOutcome{std::move(fb.result), recorded, std::move(failures)};
    if (!saved) saved = std::move(fb.result);
  }
  // May hold an answer and an error together, or neither; shape_result later turns the pair into
  // one outcome.
  co_return QueryOutcome{std::move(saved), recorded, std::move(failures)};
}

asio::awaitable<std::optional<message::Message>> DnsResolver::forward_question(message::Name name,
                                                                               std::uint16_t qtype) {
  // Follows the same order of servers as lookup_upstream, but for a question of any type. Here the
  // first reply that arrives ends the search, since its contents are not examined for addresses,
  // and nothing is cached or shared.
  const std::string host = name.to_text();
  const NameserverPolicy::List* policy_entry = policy_ ? policy_->find(host) : nullptr;
  if (policy_entry && policy_exclusive_) {
    if (policy_entry->empty()) {
      koru_common::log::debug("koru_dns::resolver",
                              "exclusive nameserver-policy entry has no nameservers; dropping the query",
                              {{"host", host}});
    }
    co_return co_await race_nameservers(clients_of(*policy_entry), std::move(name), qtype);
  }
  if (fallback_filter_ && fallback_filter_->domains.search(host) != nullptr) {
    if (!fallback_) co_return std::nullopt;
    co_return co_await race_nameservers(*fallback_, std::move(name), qtype);
  }
  if (policy_entry) {
    // The name is copied for this race and the next because later steps may still need it; only a
    // final use moves it.
    if (auto got = co_await race_nameservers(clients_of(*policy_entry), name, qtype)) co_return got;
  }
  if (auto got = co_await race_nameservers(nameservers_, name, qtype)) co_return got;
  if (fallback_) co_return co_await race_nameservers(*fallback_, std::move(name), qtype);
  co_return std::nullopt;
}

bool DnsResolver::answers_with_fake_ip(std::string_view name) const {
  return local_answer::answers_with_fake_ip(local_view(), name);
}

// ---- Single-flight -------------------------------------------------------------

asio::awaitable<IoResult<std::optional<LookupResult>>> DnsResolver::lookup_singleflight(std::string host,
                                                                                        QueryFamilies want) {
  // Nothing to ask means a successful empty answer. It also keeps the empty set away from
  // family_index, where it would wrap.
  if (want.empty()) co_return std::optional<LookupResult>{};
  // Unknown extra bits would index past the maps, so they are refused with an error.
  if (want.bits > (QueryFamilies::kIpv4 | QueryFamilies::kIpv6))
    co_return fail(IoError(koru_common::IoErrorKind::Other,
                           fmt::format("internal error: singleflight requires a non-empty family set, got {}",
                                       want.debug_text())));
  // Each family set has its own map, so an IPv4-only lookup and one for both families of the same
  // host run side by side and do not share a flight.
  InflightMap& map = inflight_map(want);
  InflightMap::Shard& shard = map.shard_for(host);
  bool noted = false;
  for (;;) {
    std::shared_ptr<Flight> flight;
    {
      // A running flight is found under the shared lock; the exclusive lock is taken only when
      // there is none and one may have to be inserted.
      std::shared_lock lock(shard.mu);
      if (auto it = shard.map.find(host); it != shard.map.end()) flight = it->second;
    }
    bool lead = false;
    if (!flight) {
      std::unique_lock lock(shard.mu);
      // Another caller may have inserted between the two locks. try_emplace then leaves that entry
      // in place and this caller waits on it. The null placeholder is filled before the lock is
      // released, so nobody else sees it.
      auto [it, inserted] = shard.map.try_emplace(host, nullptr);
      if (inserted) {
        it->second = std::make_shared<Flight>();
        lead = true;
      }
      flight = it->second;
    }
    if (lead) {
      // Made before the first await, so that every way out of this block, exceptions included,
      // removes the entry and wakes the waiters.
      InflightGuard guard{&shard, host, flight, nullptr};
      QueryOutcome got = co_await lookup_upstream(host, want);
      // The cache is filled before the guard closes the flight, so a woken waiter that reads the
      // cache finds the answer there. It also has to precede the move of the result below.
      if (got.result && !system_) cache_answer(host, *got.result);
      Shaped<DnsClientError> shaped = shape_result(std::move(got.result), std::move(got.error), want);
      // If the shaped outcome holds neither an answer nor an error, this empty success is what
      // stays.
      Outcome out = std::optional<LookupResult>{};
      if (auto* r = std::get_if<1>(&shaped)) {
        out = std::optional<LookupResult>(std::move(*r));
      } else if (auto* e = std::get_if<2>(&shaped)) {
        out = fail(dns_error_to_io(*e));
        // Only the leader warns, so a failed lookup with twenty waiters is reported once and not
        // twenty-one times.
        warn_failed(host, got.failures, *e);
      }
      // Only stored here; the guard's destructor publishes it to the waiters when the block is
      // left.
      guard.value = std::make_shared<const Outcome>(out);
      co_return out;
    }
    if (!noted) {
      // The loop can come round again after a leader left without a value, and this keeps the note
      // to one per caller.
      noted = true;
      note(co_await koru_common::conn_notes::current(),
           fmt::format("Waiting for a lookup of {} already in flight", host));
    }
    auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
    bool wait = false;
    {
      // Checking closed and joining the list under one lock closes the gap with close(): either
      // the wake is in the list it takes, or the flight is seen as closed and there is no waiting.
      std::lock_guard lock(flight->mu);
      if (!flight->closed) {
        flight->waiters.push_back(wake);
        wait = true;
      }
    }
    if (wait) {
      asio::error_code ec;
      // An error goes into ec and does not throw. The cancellation check that follows ends a
      // cancelled waiter, which would otherwise look at the value or try again.
      co_await wake->async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        throw_aborted();
    }
    std::shared_ptr<const Outcome> value;
    {
      std::lock_guard lock(flight->mu);
      value = flight->value;
    }
    // The outcome is shared and const, so each waiter returns its own copy.
    if (value) co_return *value;
    // The leader went without a value: look again, and perhaps lead.
  }
}

// ---- Outer lookup --------------------------------------------------------------

asio::awaitable<IoResult<std::optional<std::vector<Address>>>> DnsResolver::lookup_ips(std::string host) {
  using Out = std::optional<std::vector<Address>>;
  // A lookup made while dialling a DNS server uses only local sources and the platform resolver.
  // Sending it upstream could make the dial wait for a lookup that itself needs that dial.
  if (co_await koru_common::socket_protect::in_dns_proxy_dial()) {
    if (auto local = lookup_hosts(host)) co_return Out(std::move(*local));
    auto system = co_await system_addresses(host);
    if (!system) co_return fail(std::move(system.error()));
    co_return filter_addresses(*system);
  }
  auto notes = co_await koru_common::conn_notes::current();
  std::string name = host;
  if (use_hosts_ && hosts_) {
    auto match = hosts::follow_alias_chain(*hosts_, host);
    if (auto* list = std::get_if<const std::vector<Address>*>(&match)) {
      // When the filter leaves nothing of the hosts list, the lookup goes on to cache and servers
      // under the original name.
      if (auto kept = filter_addresses(**list)) {
        if (notes) note(notes, fmt::format("hosts: {} → {}", host, address_text(*kept)));
        co_return Out(std::move(*kept));
      }
    } else if (auto* dangling = std::get_if<hosts::DanglingName>(&match)) {
      name = dangling->name;
    }
  }
  // IPv4 is always wanted, IPv6 only when it is switched on.
  const QueryFamilies wanted{
      static_cast<std::uint8_t>(QueryFamilies::kIpv4 | (ipv6_ ? QueryFamilies::kIpv6 : 0))};
  QueryFamilies remaining = wanted;
  // A name the cache answers in full is looked up once; after an upstream
  // lookup the cache is read again for what it stored.
  std::optional<cache::CachedLookup> cached = cache_.lookup(name);
  if (cached) {
    // A cached negative answer counts as known too. With IPv4 addresses cached and IPv6 absent,
    // only IPv6 is left to ask for.
    if (cached->v4.kind != cache::CachedFamily::Kind::Absent) remaining.bits &= ~QueryFamilies::kIpv4;
    if (cached->v6.kind != cache::CachedFamily::Kind::Absent) remaining.bits &= ~QueryFamilies::kIpv6;
  }
  std::optional<IoError> pending;
  std::optional<LookupResult> flown;
  const bool asked = !remaining.empty();
  if (asked) {
    auto got = co_await lookup_singleflight(name, remaining);
    if (!got) {
      // The error is held back, because the cache may still have usable addresses of the other
      // family.
      pending = std::move(got.error());
    } else if (*got) {
      // Only a flight that asked for every wanted family is complete by itself. A partial one has
      // to be joined with what the cache already held.
      if (remaining == wanted) {
        std::vector<Address> both = (*got)->v4.addresses;
        both.insert(both.end(), (*got)->v6.addresses.begin(), (*got)->v6.addresses.end());
        if (auto kept = filter_addresses(both)) co_return Out(std::move(*kept));
        // Every wanted family was answered in the negative, so this is a successful "no addresses"
        // and not an error.
        if (both.empty() && (*got)->is_all_negative(wanted)) co_return Out{};
      }
      flown = std::move(**got);
    }
  }
  // After a partial lookup this read joins both parts: IPv4 from before and the IPv6 just stored
  // come back as one list.
  if (asked) cached = cache_.lookup(name);
  if (cached) {
    if (auto kept = filter_addresses(cached->addresses)) {
      if (!asked && notes) note(notes, fmt::format("Cached: {} → {}", name, address_text(*kept)));
      co_return Out(std::move(*kept));
    }
    // A family that is not wanted counts as known. If both are known and no address passed the
    // filter, the name has none to offer.
    const bool v4_known = !wanted.wants_ipv4() || cached->v4.kind != cache::CachedFamily::Kind::Absent;
    const bool v6_known = !wanted.wants_ipv6() || cached->v6.kind != cache::CachedFamily::Kind::Absent;
    if (v4_known && v6_known) co_return Out{};
  }
  if (flown) {
    // Covers answers the cache does not hold, such as those of the platform resolver, which are
    // never stored.
    if (auto kept = filter_addresses(flown->addresses())) co_return Out(std::move(*kept));
  }
  // The error surfaces only now. With IPv4 cached as "no data" and the IPv6 query failed, the
  // caller gets the failure, since IPv6 is still unknown.
  if (pending) co_return fail(std::move(*pending));
  co_return Out{};
}

// ---- What the DNS server's local answers read ----

local_answer::CacheProbe DnsResolver::CacheProbeView::probe(std::string_view name, bool v6) const {
  // Reads the cache only, so a miss starts no lookup. Of several cached addresses just one is
  // passed on, with its remaining TTL.
  auto hit = owner->cached_address(name, v6);
  if (!hit) return local_answer::Miss{};
  switch (hit->kind) {
    case QueryAnswer::Kind::NoData:
      return local_answer::NoData{};
    case QueryAnswer::Kind::NxDomain:
      return local_answer::NxDomain{};
    case QueryAnswer::Kind::Address:
      break;
  }
  return local_answer::CachedAddresses{hit->ttl, hit->ip};
}

local_answer::LocalView DnsResolver::local_view() const {
  // The view borrows plain pointers to the resolver's members, so it must not be used after the
  // resolver is gone.
  local_answer::LocalView view;
  view.hosts = hosts_.get();
  view.use_hosts = use_hosts_;
  view.mode = mode_;
  view.fake_ip = fake_ip_.get();
  view.ipv6 = ipv6_;
  view.response_rules = &response_rules_;
  view.cache = cache_probe_.get();
  return view;
}

// ---- Entry points ----------------------------------------------------------------

asio::awaitable<IoResult<std::optional<Address>>> DnsResolver::resolve_first(std::string host) {
  auto got = co_await lookup_ips(std::move(host));
  if (!got) co_return fail(std::move(got.error()));
  // A name without addresses is a success with no value here, where lookup_first and lookup turn
  // it into a NotFound error.
  if (!*got || (*got)->empty()) co_return std::optional<Address>{};
  co_return std::optional<Address>((*got)->front());
}

namespace {

void log_dropped_hint(std::string_view host, const koru_common::IoError& error) {
  KORU_LOG(Debug, "koru_dns::resolver",
           fmt::format("pre-resolve hint for {} dropped upstream error: {}", host, error.message()));
}

}  // namespace

asio::awaitable<std::optional<Address>> Resolver::lookup_dispatch(std::string host) {
  // A hint has nobody to report an error to, so it is logged at debug level and the caller sees
  // just no address.
  auto got = co_await lookup_first(host);
  if (got) co_return *got;
  log_dropped_hint(host, got.error());
  co_return std::nullopt;
}

asio::awaitable<std::optional<Address>> DnsResolver::lookup_dispatch(std::string host) {
  // Uses resolve_first, so a name that simply has no address gives no value without a log line;
  // only real lookup errors are logged.
  auto got = co_await resolve_first(host);
  if (!got) {
    log_dropped_hint(host, got.error());
    co_return std::nullopt;
  }
  co_return *got;
}

asio::awaitable<IoResult<Address>> DnsResolver::lookup_first(std::string host) {
  auto got = co_await lookup_ips(host);
  if (!got) co_return fail(std::move(got.error()));
  if (!*got || (*got)->empty())
    co_return fail(IoError(koru_common::IoErrorKind::NotFound,
                           fmt::format("koru-dns resolver: no address for {}", host)));
  co_return (*got)->front();
}

asio::awaitable<IoResult<std::vector<Address>>> DnsResolver::lookup(std::string host) {
  auto got = co_await lookup_ips(host);
  if (!got) co_return fail(std::move(got.error()));
  if (!*got || (*got)->empty())
    co_return fail(IoError(koru_common::IoErrorKind::NotFound,
                           fmt::format("koru-dns resolver: no address for {}", host)));
  co_return std::move(**got);
}

// No value means the cache knows nothing about this family, while a negative kind is a known
// answer. Negative answers carry a TTL of zero, not the time they have left.
std::optional<QueryAnswer> DnsResolver::cached_address(std::string_view name, bool v6) const {
  const cache::DnsCache::FamilyProbe f = cache_.probe(name, v6);
  switch (f.kind) {
    case cache::CachedFamily::Kind::Absent:
      return std::nullopt;
    case cache::CachedFamily::Kind::NoData:
      return QueryAnswer{QueryAnswer::Kind::NoData, {}, Ttl{0}};
    case cache::CachedFamily::Kind::NxDomain:
      return QueryAnswer{QueryAnswer::Kind::NxDomain, {}, Ttl{0}};
    case cache::CachedFamily::Kind::Addresses:
      return QueryAnswer{QueryAnswer::Kind::Address, f.first, f.remaining};
  }
  return std::nullopt;
}

asio::awaitable<std::optional<QueryAnswer>> DnsResolver::lookup_for_query(std::string host,
                                                                          std::uint16_t qtype) {
  // Other record types are not handled here and return no value before any cache or server is
  // touched.
  if (qtype != message::type::A && qtype != message::type::AAAA) co_return std::nullopt;
  const bool v6 = qtype == message::type::AAAA;
  if (auto hit = cached_address(host, v6)) co_return hit;
  // Asks for the one family the question names, so an A query does not wait for AAAA servers.
  auto got = co_await lookup_singleflight(host, v6 ? QueryFamilies::ipv6() : QueryFamilies::ipv4());
  if (got && *got) {
    const FamilySlot& slot = v6 ? (*got)->v6 : (*got)->v4;
    switch (slot.kind) {
      case FamilySlot::Kind::NotAsked:
      case FamilySlot::Kind::Failed:
        // A family that failed has no answer to give, and must not look like "no data", which
        // would tell the client that the name has no such record.
        co_return std::nullopt;
      case FamilySlot::Kind::NoData:
        co_return QueryAnswer{QueryAnswer::Kind::NoData, {}, Ttl{0}};
      case FamilySlot::Kind::NxDomain:
        co_return QueryAnswer{QueryAnswer::Kind::NxDomain, {}, Ttl{0}};
      case FamilySlot::Kind::Addresses:
        // Takes the first address of the family asked for; a list without one is answered as "no
        // data".
        for (const auto& ip : slot.addresses)
          if (ip.is_v6() == v6) co_return QueryAnswer{QueryAnswer::Kind::Address, ip, slot.ttl};
        co_return QueryAnswer{QueryAnswer::Kind::NoData, {}, Ttl{0}};
    }
  }
  // The lookup failed or came back empty. Another lookup may have filled the cache in the
  // meantime, so it is read once more before giving up.
  co_return cached_address(host, v6);
}

}  // namespace koru_dns::resolver
