#pragma once
// The tunnel: every connection an inbound hands to the core is pre-handled and
// routed here. The inbounds call, in this order:
//
//   if (tunnel->pre_handle_metadata(m, notes)) { close; }     // drop
//   const auto gen = tunnel->generation();
//   RouteDecision d = co_await tunnel->resolve_route_tcp(m);  // TCP paths
//   // UDP and TUN flows: co_await tunnel->resolve_route(m)
//
// Routing never fails: every problem ends in a decision for the built-in
// REJECT (or DIRECT) adapter and a connection note. The mode, the routing
// snapshot, the resolver and the generation each sit behind their own
// reader-writer lock that is held only to copy the value; nothing is awaited
// under a lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/adapter.hpp>
#include <koru_common/conn_notes.hpp>
#include <koru_common/enums.hpp>
#include <koru_common/metadata.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_dns/resolver.hpp>

#include "koru_tunnel/conn_table.hpp"
#include "koru_tunnel/decision.hpp"
#include "koru_tunnel/match_stats.hpp"
#include "koru_tunnel/nat_table.hpp"
#include "koru_tunnel/routing_snapshot.hpp"
#include "koru_tunnel/signals.hpp"

namespace koru_tunnel::tunnel {

using koru_common::FindProcessMode;
using koru_common::Metadata;
using koru_common::ProcessInfo;
using koru_common::TunnelMode;

// What pre-handling asks of the DNS side about a destination address. The
// tunnel defines it because it is the only reader; the engine adapts the
// resolver and its fake-IP pool to it.
class FakeIpView {
 public:
  virtual ~FakeIpView() = default;
  // Whether the address lies in this core's fake-IP pool.
  virtual bool is_fake_ip(const koru_common::IpAddr& ip) const = 0;
  // The name the pool maps the address to, or, outside the pool, the name an
  // earlier answer gave it; none when unknown.
  virtual std::optional<std::string> reverse_lookup(const koru_common::IpAddr& ip) const = 0;
};

// What a rematch outbound points the router at.
struct RematchVerdict {
  std::string name;                         // the rematch node's name
  std::optional<std::string> rematch_name;  // "target-rematch-name"
  std::optional<std::string> sub_rule;      // "target-sub-rule"
};

// The owning-process lookup (the platform's by default; tests inject one).
using OwnerLookup = std::function<asio::awaitable<std::optional<ProcessInfo>>(koru_common::NetworkType,
                                                                              koru_common::SocketAddr)>;

struct TunnelSettings {
  FindProcessMode find_process_mode = FindProcessMode::Strict;
};

// Rematch chains longer than this are rejected.
inline constexpr std::size_t kMaxRematchTransitions = 32;

class Tunnel {
 public:
  Tunnel(koru_common::AdapterPtr direct, koru_common::AdapterPtr reject, TunnelSettings settings = {});

  // ---- state the engine installs ----
  void set_mode(TunnelMode mode);
  TunnelMode mode() const;
  void set_resolver(koru_dns::resolver::ResolverPtr resolver);
  koru_dns::resolver::ResolverPtr resolver() const;
  void set_fake_ip_view(std::shared_ptr<const FakeIpView> view);
  // The view installed last (nullptr when none), read under the resolver lock.
  std::shared_ptr<const FakeIpView> fake_ip_view() const;
  void set_owner_lookup(OwnerLookup lookup);
  // Installs a new proxy table; rules, programs and statistics are shared
  // with the current snapshot.
  void update_proxies(ProxyTable proxies);
  // Compiles the lists outside the lock and swaps a new snapshot in; without
  // a block map the current sub-rules programs stay.
  void update_rules(
      rule_ir::RuleList rules,
      std::optional<std::map<std::string, rule_ir::SharedRuleList, std::less<>>> sub_rules = {});
  // The same over a list shared with its owner (the loaded configuration).
  void update_rules(
      rule_ir::SharedRuleList rules,
      std::optional<std::map<std::string, rule_ir::SharedRuleList, std::less<>>> sub_rules = {});
  SnapshotPtr rules_snapshot() const;
  // The cold-reload generation; a cold reload advances it.
  std::uint64_t generation() const;
  void advance_generation();
  // The read side of the generation lock, for a registration that must not
  // race a cold reload; generation_unlocked() reads under it.
  std::shared_lock<std::shared_mutex> lock_generation() const { return std::shared_lock(generation_mu_); }
  std::uint64_t generation_unlocked() const noexcept { return generation_; }
  // The core's stop: from now on every registration is refused and no UDP
  // session dials again, then every connection in
  // the table is closed as the API closes one (both of its sides end) and
  // every running UDP session ends. Calling again closes what registered
  // before the first call returned; nothing registers after it.
  void close_all_connections();
  // Whether close_all_connections has run; read under the generation lock
  // by a registration.
  bool closed() const;
  bool closed_unlocked() const noexcept { return closed_; }
  const std::shared_ptr<ConnTable>& conn_table() const noexcept { return conn_table_; }
  // The main program's needs_ip_resolution, kept beside the snapshot.
  bool needs_ip_resolution() const noexcept { return needs_ip_.load(std::memory_order_relaxed); }

  const BuiltinAdapters& builtins() const noexcept { return builtins_; }
  MatchStats& match_stats() noexcept { return match_stats_; }
  FindProcessMode find_process_mode() const noexcept { return settings_.find_process_mode; }

  // ---- relay settings ----
  // "tcp-idle-timeout": 0 means none; each relay reads it once at its start.
  void set_tcp_idle_timeout(std::chrono::seconds timeout) noexcept {
    idle_timeout_s_.store(timeout.count(), std::memory_order_relaxed);
  }
  std::chrono::seconds tcp_idle_timeout() const noexcept {
    return std::chrono::seconds(idle_timeout_s_.load(std::memory_order_relaxed));
  }
  // Whether connections collect notes when no enclosing scope gives them some.
  void set_conn_notes(bool on) noexcept { conn_notes_.store(on, std::memory_order_relaxed); }
  bool conn_notes_enabled() const noexcept { return conn_notes_.load(std::memory_order_relaxed); }
  // The process-wide upload and download totals.
  TrafficTotals& statistics() noexcept { return statistics_; }
  const TrafficTotals& statistics() const noexcept { return statistics_; }
  // The relays' clock (the steady clock unless a test installs its own).
  void set_time_source(std::shared_ptr<koru_common::time::TimeSource> source);
  std::shared_ptr<koru_common::time::TimeSource> time_source() const;

  // ---- UDP ----
  const std::shared_ptr<udp::NatTable>& nat_table() const noexcept { return nat_table_; }
  // Ends every running UDP session at its next wait; their next datagram re-dials.
  void flush_udp_sessions() { udp_flush_.publish(); }
  signals::WatchReceiver subscribe_udp_flush() const { return udp_flush_.subscribe(); }
  // The resolver of the "direct-nameserver" setting, when there is one.
  void set_direct_resolver(koru_dns::resolver::ResolverPtr resolver);
  koru_dns::resolver::ResolverPtr direct_resolver() const;
  // Resolves a host-only destination before routing when the rules that
  // route it need an address: never for a listener with a forced proxy, else
  // by the pre-resolution flag of the listener's sub-rules block (an unknown
  // block: no), else by the main program's. No address leaves `m` as it is.
  asio::awaitable<void> pre_resolve(Metadata& m);
  // The trial route of a host-only UDP destination: the copy of the metadata
  // it was computed on, and the decision (its hits already counted).
  struct UdpTrialRoute {
    Metadata metadata;
    RouteDecision decision;
  };
  // Gives a host-only UDP destination an address: the resolver's, else the
  // direct nameserver's when a trial route of the flow ends in DIRECT or
  // COMPATIBLE. Returns the trial route when one was computed. `m` may still
  // have no address afterwards.
  asio::awaitable<std::optional<UdpTrialRoute>> resolve_udp_dst(Metadata& m);
  // Registers a dialed UDP flow in the connection table (route, and the
  // group members picked while dialing, outermost first) and returns the
  // connection wrapped to count every datagram sent as upload and every one
  // received as download; the entry leaves the table with the wrapper.
  koru_common::PacketConnPtr track_udp(koru_common::PacketConnPtr conn, const Metadata& m,
                                       const RouteDecision& route, const std::vector<std::string>& members);
  // Per-outbound traffic totals, kept only while full tracking is on.
  void set_full_tracking(bool on) noexcept { full_tracking_.store(on, std::memory_order_relaxed); }
  std::shared_ptr<TrafficTotals> outbound_counters(std::string_view name);

  // ---- per connection ----

  // Normalises the metadata before routing; true when the connection is to
  // be dropped. `notes` may be null.
  bool pre_handle_metadata(Metadata& m, const std::shared_ptr<koru_common::ConnNotes>& notes = nullptr) const;

  // Whether only the client's first bytes can name the destination: the
  // flow has no usable sniffed host or host name, and its address is a fake
  // IP (this core's pool, or 198.18.0.0/15) that nothing maps back to a name.
  bool needs_fake_ip_sniff(const Metadata& m) const;

  // The TCP entry point: in rule mode without a forced proxy, the eager
  // owner lookup and then the rules with lazy destination resolution;
  // otherwise resolve_route. Hits are counted.
  asio::awaitable<RouteDecision> resolve_route_tcp(Metadata& m);
  // Routing with the current snapshot, hits counted.
  asio::awaitable<RouteDecision> resolve_route(Metadata& m);
  // Forced proxy, then the mode. `primary` turns on the eager owner lookup
  // and counting; without it the hits stay in `pending` (when given).
  asio::awaitable<RouteDecision> resolve_by_mode(SnapshotPtr snapshot, Metadata& m, bool primary,
                                                 PendingHits* pending = nullptr);
  // Rule mode proper.
  asio::awaitable<RouteDecision> match_rules(SnapshotPtr snapshot, Metadata& m, bool lazy_resolution,
                                             FindProcessMode mode, bool count_now, PendingHits& pending);
  // The eager owner lookup (find-process mode "always" only).
  asio::awaitable<void> fill_process_info(Metadata& m, FindProcessMode mode);
  // The owning process, looked up at most once per connection through the
  // metadata's process cache.
  asio::awaitable<std::optional<ProcessInfo>> find_owner(const Metadata& m);

 private:
  BuiltinAdapters builtins_;
  TunnelSettings settings_;
  MatchStats match_stats_;

  mutable std::shared_mutex mode_mu_;
  TunnelMode mode_ = TunnelMode::Rule;
  mutable std::shared_mutex snapshot_mu_;
  SnapshotPtr snapshot_;
  std::atomic<bool> needs_ip_{false};
  mutable std::shared_mutex resolver_mu_;
  koru_dns::resolver::ResolverPtr resolver_;
  std::shared_ptr<const FakeIpView> fake_ip_;
  mutable std::shared_mutex generation_mu_;
  std::uint64_t generation_ = 0;
  bool closed_ = false;  // under generation_mu_
  OwnerLookup owner_lookup_;
  std::shared_ptr<ConnTable> conn_table_ = std::make_shared<ConnTable>();
  std::atomic<std::int64_t> idle_timeout_s_{0};
  std::atomic<bool> conn_notes_{false};
  TrafficTotals statistics_;
  mutable std::mutex time_mu_;
  std::shared_ptr<koru_common::time::TimeSource> time_source_ = koru_common::time::steady_time_source();
  std::shared_ptr<udp::NatTable> nat_table_ = std::make_shared<udp::NatTable>();
  signals::WatchSender udp_flush_;
  koru_dns::resolver::ResolverPtr direct_resolver_;  // under resolver_mu_
  std::atomic<bool> full_tracking_{false};
  std::mutex outbound_mu_;
  std::map<std::string, std::shared_ptr<TrafficTotals>, std::less<>> outbound_counters_;
};

// Copies the process name, path and user id into the metadata fields that
// are still empty.
void fill_process_fields(Metadata& m, const ProcessInfo& info);

}  // namespace koru_tunnel::tunnel
