// What the UDP paths ask of the tunnel around routing: addresses for
// host-only destinations, and the registration of a dialed flow.
#include <koru_common/log.hpp>

#include "koru_tunnel/tunnel.hpp"
#include "koru_tunnel/udp.hpp"

namespace koru_tunnel::tunnel {

namespace {
// Finds addresses for flows that carry only a host name, and puts a dialed UDP flow in the
// connection table. pre_resolve is meant for the time before rule matching and looks up only if
// the program to be scanned needs an address; resolve_udp_dst tries for whatever is still
// unresolved. A lookup without a result leaves the metadata without an address and does not end
// the flow here.
constexpr std::string_view kTarget = "koru_tunnel::tunnel";

asio::awaitable<std::optional<koru_common::IpAddr>> lookup_host(const koru_dns::resolver::ResolverPtr& r,
                                                                const Metadata& m) {
  if (!r) co_return std::nullopt;
  co_return co_await r->lookup_dispatch(std::string(m.host.view()));
}

bool wants_address(const Metadata& m) { return !m.host.empty() && !m.destination_ip; }
}  // namespace

asio::awaitable<void> Tunnel::pre_resolve(Metadata& m) {
  if (!wants_address(m) || !forced_proxy_of(m).empty()) co_return;
  bool pre = false;
  // A listener block is judged by its own program alone; if the block is unknown, no lookup is
  // made.
  if (const std::string_view block = listener_block_of(m); !block.empty()) {
    const SnapshotPtr snapshot = rules_snapshot();
    if (snapshot->sub_rule_programs) {
      auto it = snapshot->sub_rule_programs->find(block);
      pre = it != snapshot->sub_rule_programs->end() && it->second.program &&
            it->second.program->needs_ip_resolution;
    }
  } else {
    pre = needs_ip_resolution();
  }
  if (!pre) co_return;
  if (auto ip = co_await lookup_host(resolver(), m)) {
    m.destination_ip = *ip;
    KORU_LOG(Debug, kTarget, fmt::format("pre_resolve: {} -> {}", m.host.view(), ip->to_string()));
  }
}

// Returns a trial only if the first lookup finds nothing and a direct resolver exists. With
// nullopt the caller still has to route, whether or not an address was found.
asio::awaitable<std::optional<Tunnel::UdpTrialRoute>> Tunnel::resolve_udp_dst(Metadata& m) {
  if (!wants_address(m)) co_return std::nullopt;
  if (auto ip = co_await lookup_host(resolver(), m)) {
    m.destination_ip = *ip;
    co_return std::nullopt;
  }
  koru_dns::resolver::ResolverPtr direct = direct_resolver();
  if (!direct) co_return std::nullopt;
  const SnapshotPtr snapshot = rules_snapshot();
  // Routing works on a copy, so what it changes there does not reach m; only an address found
  // below is written to m.
  UdpTrialRoute trial{m, {}};
  PendingHits pending;
  trial.decision = co_await resolve_by_mode(snapshot, trial.metadata, false, &pending);
  if (udp::chain_ends_direct(trial.decision.adapter, trial.metadata)) {
    if (auto ip = co_await lookup_host(direct, m)) {
      m.destination_ip = *ip;
      KORU_LOG(
          Debug, kTarget,
          fmt::format("resolve_udp_dst: {} -> {} via direct-nameserver", m.host.view(), ip->to_string()));
    }
  }
  // Flushed even if the direct lookup found nothing, because the trial is returned either way, and
  // into the statistics of the snapshot it was matched on.
  match_stats().flush_pending(pending, snapshot->rule_stats.get());
  co_return trial;
}

// The guard moves into the returned wrapper, which ties the table entry to that connection. With
// members B, C and route adapter A, the chain becomes C, B, A.
koru_common::PacketConnPtr Tunnel::track_udp(koru_common::PacketConnPtr conn, const Metadata& m,
                                             const RouteDecision& route,
                                             const std::vector<std::string>& members) {
  TrackedConnection entry;
  // Innermost first, the rule's target last.
  entry.chains.assign(members.rbegin(), members.rend());
  if (route.adapter) entry.chains.emplace_back(route.adapter->name());
  entry.metadata = std::make_shared<const Metadata>(m.tracking_copy());
  entry.traffic = std::make_shared<ConnCounters>();
  // The front is the innermost name, so its outbound is credited; a flow without a chain has no
  // linked counters.
  if (!entry.chains.empty()) entry.traffic->linked = outbound_counters(entry.chains.front());
  entry.id = new_conn_id();
  entry.start = start_text(std::chrono::system_clock::now());
  entry.rule = std::string(route.rule);
  entry.rule_payload = route.payload;
  ConnectionGuard guard = conn_table()->insert(std::move(entry));
  return std::make_shared<udp::TrackedPacketConn>(std::move(conn), std::move(guard), &statistics());
}

}  // namespace koru_tunnel::tunnel
