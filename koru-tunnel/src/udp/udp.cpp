// The tunnel's UDP road: connect_udp, the counting packet connection, the
// session task and the NAT sweeper.
#include "koru_tunnel/udp.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <koru_common/dial.hpp>
#include <koru_common/group_scope.hpp>
#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/task_local.hpp>

#include "koru_tunnel/decision.hpp"

namespace koru_tunnel::udp {

using koru_common::AdapterPtr;
using koru_common::AdapterType;
using koru_common::Metadata;
using koru_common::SocketAddr;

namespace {
// Takes a UDP session from routing to its end. connect_udp resolves and routes the destination,
// settles what address or name to send to, and dials; run_session wraps the result in a
// byte-counting connection and runs forwarding, the optional reply reader and the flush wait side
// by side until one of them ends. Nested groups are followed through current_member under hop
// limits. A separate sweeper task evicts idle entries from the NAT table.
constexpr std::string_view kSessionTarget = "koru_listener::socks5_udp";
constexpr std::string_view kUdpTarget = "koru_tunnel::udp";
constexpr int kMaxHops = 16;

bool cannot_carry_udp(AdapterType t) noexcept {
  return t == AdapterType::Reject || t == AdapterType::RejectDrop || t == AdapterType::Pass ||
         t == AdapterType::PassRule || t == AdapterType::Rematch;
}
}  // namespace

// Returns the deepest selected member, or null if the adapter selects nothing, in which case
// callers use the adapter itself. A selecting B selecting C gives C. After kMaxHops members the
// walk stops and returns the one it reached, which may still be a group.
AdapterPtr follow_selection(const AdapterPtr& adapter, const Metadata& m) {
  if (!adapter) return nullptr;
  AdapterPtr cur = adapter->current_member(m);
  for (int hop = 1; cur && hop < kMaxHops; ++hop) {
    AdapterPtr next = cur->current_member(m);
    if (!next) break;
    cur = std::move(next);
  }
  return cur;
}

// Has two empty results: nullopt means the final adapter cannot carry UDP, while a null pointer
// inside the optional means the adapter is its own leaf. The adapter must not be null, since it is
// asked for its type when there is no leaf.
std::optional<AdapterPtr> udp_leaf_adapter(const AdapterPtr& adapter, const Metadata& m) {
  AdapterPtr leaf = follow_selection(adapter, m);
  const AdapterType kind = leaf ? leaf->adapter_type() : adapter->adapter_type();
  if (cannot_carry_udp(kind)) return std::nullopt;
  return leaf;
}

// Tests every adapter on the way, the starting one included, and answers at the first direct kind.
// A null adapter, or a walk that runs out of steps, gives false.
bool chain_ends_direct(const AdapterPtr& adapter, const Metadata& m) {
  AdapterPtr cur = adapter;
  for (int step = 0; cur && step <= kMaxHops; ++step) {
    const AdapterType t = cur->adapter_type();
    if (t == AdapterType::Direct || t == AdapterType::Compatible) return true;
    cur = cur->current_member(m);
  }
  return false;
}

bool carries_domain_target(const AdapterPtr& adapter, const Metadata& m) {
  if (!adapter) return false;
  AdapterPtr leaf = follow_selection(adapter, m);
  const AdapterType t = (leaf ? leaf : adapter)->adapter_type();
  switch (t) {
    case AdapterType::Direct:
    case AdapterType::Compatible:
    case AdapterType::Dns:
    case AdapterType::WireGuard:
    // A group kind gets here only if it had no member to follow or the hop limit was reached, so
    // no final adapter is known that could take the name.
    case AdapterType::Selector:
    case AdapterType::Fallback:
    case AdapterType::URLTest:
    case AdapterType::LoadBalance:
      return false;
    // A kind not listed above counts as able to take a host name if it can carry UDP, so a newly
    // added kind that needs an address must be listed.
    default:
      return !cannot_carry_udp(t);
  }
}

koru_common::Result<SendTarget, std::string> send_target(const AdapterPtr& adapter, const Metadata& m,
                                                         std::optional<SocketAddr> dns_target) {
  if (adapter->adapter_type() == AdapterType::Dns) {
    if (dns_target) return SendTarget{*dns_target, {}};
    return SendTarget{SocketAddr{m.destination_ip.value_or(asio::ip::address_v4::any()), m.destination_port},
                      {}};
  }
  if (m.destination_ip) return SendTarget{SocketAddr{*m.destination_ip, m.destination_port}, {}};
  // The proxy reaches the name itself: the flow goes on without a local answer.
  if (carries_domain_target(adapter, m) && !m.host.empty())
    return SendTarget{SocketAddr{asio::ip::address_v4::any(), m.destination_port},
                      std::string(m.host.view())};
  return koru_common::fail(
      fmt::format("dst_ip not resolved for {}", koru_common::Destination::of(m).to_string()));
}

// Changes m in place: the steps before the dial may fill in its address, rematch name and process
// information, and the dial then reads the result. On failure the error text is returned and no
// route exists.
asio::awaitable<koru_common::Result<UdpRoute, std::string>> connect_udp(
    tunnel::Tunnel& tunnel, Metadata& m, SocketAddr client, std::optional<SocketAddr> dns_target) {
  using koru_common::fail;
  const std::shared_ptr<koru_common::ConnNotes> notes = co_await koru_common::conn_notes::current();
  if (tunnel.pre_handle_metadata(m, notes)) co_return fail(std::string("unmapped fake-ip destination"));
  co_await tunnel.pre_resolve(m);
  std::optional<tunnel::RouteDecision> decision;
  // A trial route that was computed for the direct nameserver is the route.
  if (std::optional<tunnel::Tunnel::UdpTrialRoute> trial = co_await tunnel.resolve_udp_dst(m)) {
    // The trial was routed on a copy, so its rematch name has to be carried over to m, which the
    // target choice and the dial below use.
    m.set_rematch_name(trial->metadata.rematch_name());
    co_await tunnel.fill_process_info(m, tunnel.find_process_mode());
    decision = std::move(trial->decision);
  }
  if (!decision) decision = co_await tunnel.resolve_by_mode(tunnel.rules_snapshot(), m, true);

  UdpRoute route;
  route.decision = std::move(*decision);
  const AdapterPtr& adapter = route.decision.adapter;
  const std::string dest = koru_common::Destination::of(m).to_string();
  auto target = send_target(adapter, m, dns_target);
  // Checked before dialing, so no connection is opened for a destination that cannot be addressed.
  if (!target) co_return fail(std::move(target.error()));
  route.target = target->target;
  route.target_host = std::move(target->host);

  AdapterPtr shown_leaf = follow_selection(adapter, m);
  if (koru_common::log::enabled(koru_common::log::Level::Info)) {
    const std::string_view payload =
        route.decision.payload.empty() ? adapter->name() : std::string_view(route.decision.payload);
    std::string chain(adapter->name());
    if (shown_leaf) chain += fmt::format("[{}]", shown_leaf->name());
    KORU_LOG(Info, kSessionTarget,
             fmt::format("UDP {} --> {} match {}({}) using {}", client.to_string(), dest, route.decision.rule,
                         payload, chain));
  }
  // The selection as it stands before the dial. It serves as the fallback if the scope reports no
  // member, or one that cannot be used below.
  std::optional<AdapterPtr> predicted = udp_leaf_adapter(adapter, m);

  std::string name(adapter->name());
  // Not awaited here but handed to dial_in_scope, so that a group can report through the scope
  // which member it used.
  auto dial = adapter->dial_udp(m);
  auto scope = std::make_shared<koru_common::GroupDialScope>();
  auto dialed = co_await koru_common::group::dial_in_scope(std::move(dial), std::move(name), scope);
  if (!dialed) co_return fail(fmt::format("dial_udp via {}: {}", adapter->name(), dialed.error()));
  route.conn = std::move(*dialed);
  route.leaf = predicted ? *predicted : nullptr;
  // The member the group really used, followed down to what carries the flow.
  if (std::optional<std::string> used = scope->take_member()) {
    AdapterPtr member;
    AdapterPtr cur = adapter;
    // Searches downwards from the routed adapter for the reported name. The loop step moves cur on
    // even after a match, so the result is kept in member. If A selects B selects C and the scope
    // reports B, member is B and the leaf becomes C; a name that is not found leaves the
    // prediction as it was.
    for (int hop = 0; cur && !member && hop <= kMaxHops; ++hop, cur = cur->current_member(m)) {
      if (cur->name() == *used) member = cur;
    }
    if (member) {
      // Null means the member selects nothing further and is itself the leaf.
      AdapterPtr leaf = follow_selection(member, m);
      if (!leaf) leaf = member;
      if (!cannot_carry_udp(leaf->adapter_type())) route.leaf = leaf;
    }
  }
  // Despite its name this holds a single adapter name, which run_session uses to find the
  // outbound's counters.
  route.chain = std::string(route.leaf ? route.leaf->name() : adapter->name());
  co_return route;
}

// Counts successful reads only, at up to three levels: this connection, the linked outbound and
// the tunnel totals. Linked counters are reached through counters_, so without it only the totals
// move. Relaxed order is enough for plain sums that publish no other data.
asio::awaitable<koru_common::Result<koru_common::Received, koru_common::ProxyError>>
TrackedPacketConn::recv_from(std::span<std::uint8_t> buf) {
  auto r = co_await inner_->recv_from(buf);
  if (r) {
    if (counters_) {
      counters_->download.fetch_add(std::int64_t(r->size), std::memory_order_relaxed);
      if (counters_->linked) counters_->linked->download.fetch_add(r->size, std::memory_order_relaxed);
    }
    if (totals_) totals_->download.fetch_add(r->size, std::memory_order_relaxed);
  }
  co_return r;
}

// Counts what the inner connection reports as sent, not the size of the data: 100 of 150 bytes
// adds 100.
asio::awaitable<koru_common::Result<std::size_t, koru_common::ProxyError>> TrackedPacketConn::send_to(
    std::span<const std::uint8_t> data, SocketAddr target) {
  auto r = co_await inner_->send_to(data, target);
  if (r) {
    if (counters_) {
      counters_->upload.fetch_add(std::int64_t(*r), std::memory_order_relaxed);
      if (counters_->linked) counters_->linked->upload.fetch_add(*r, std::memory_order_relaxed);
    }
    if (totals_) totals_->upload.fetch_add(*r, std::memory_order_relaxed);
  }
  co_return r;
}

namespace {

// How a session ended, for its log line.
struct SessionEnd {
  std::string text;
};

// Sends queued datagrams one by one and returns only when the queue is closed or a write fails or
// falls short. Queue and connection are held by reference, so the caller must keep both alive
// until this has ended.
asio::awaitable<SessionEnd> forward_queue(DatagramQueue& queue, koru_common::PacketConn& conn,
                                          SocketAddr target, std::string shown) {
  for (;;) {
    std::optional<Datagram> d = co_await queue.take();
    if (!d)
      co_return SessionEnd{
          fmt::format("SOCKS5 UDP session to {}: sender queue closed; session evicted", shown)};
    auto sent = co_await conn.send_to(*d, target);
    if (!sent) {
      co_return SessionEnd{fmt::format("SOCKS5 UDP session to {}: upstream write: {}; next datagram re-dials",
                                       shown, sent.error())};
    }
    // The rest cannot follow in a second send, which would be a datagram of its own, so 80 of 100
    // bytes ends the session.
    if (*sent < d->size()) {
      co_return SessionEnd{
          fmt::format("SOCKS5 UDP session to {}: short upstream write {}/{}; next datagram re-dials", shown,
                      *sent, d->size())};
    }
  }
}

asio::awaitable<SessionEnd> await_flush(signals::WatchReceiver& flush, std::string shown) {
  co_await signals::watch_changed(flush);
  co_return SessionEnd{
      fmt::format("SOCKS5 UDP session to {}: outbound sessions flushed; next datagram re-dials", shown)};
}

// Any return of the reader ends the session, a successful one too. Reader and connection are taken
// by value, so this coroutine keeps its own hold on what it runs with.
asio::awaitable<SessionEnd> await_replies(ReplyReader reader, koru_common::PacketConnPtr conn,
                                          SocketAddr target, std::string shown) {
  auto r = co_await reader(std::move(conn), target);
  if (r)
    co_return SessionEnd{
        fmt::format("SOCKS5 UDP session to {}: reply reader exited; next datagram re-dials", shown)};
  co_return SessionEnd{fmt::format("SOCKS5 UDP session to {}: reply reader task: {}; next datagram re-dials",
                                   shown, r.error())};
}

}  // namespace

// Takes its inputs by value, so they live in the coroutine frame for the whole session. Failures
// are logged here and not passed to the caller, who can learn of the end through the closed flag.
asio::awaitable<void> run_session(SessionInputs in) {
  using namespace asio::experimental::awaitable_operators;
  signals::WatchReceiver flush = in.tunnel->subscribe_udp_flush();
  // Sets the flag from a destructor, so early returns and exceptions are covered as well as the
  // normal end. As it is declared before the route and the tracked connection, it runs after those
  // locals are gone.
  struct MarkClosed {
    std::shared_ptr<std::atomic<bool>> flag;
    ~MarkClosed() {
      if (flag) flag->store(true, std::memory_order_release);
    }
  } mark{in.closed};
  // Subscribed first: a close after this look ends the session by the flush.
  if (in.tunnel->closed()) {
    KORU_LOG(Debug, kSessionTarget,
             fmt::format("SOCKS5 UDP session to {}: the tunnel's connections were closed",
                         koru_common::Destination::of(in.metadata).to_string()));
    co_return;
  }

  auto route = co_await connect_udp(*in.tunnel, in.metadata, in.client, in.dns_target);
  if (!route) {
    KORU_LOG(Debug, kSessionTarget,
             fmt::format("SOCKS5 UDP session to {}: {}",
                         koru_common::Destination::of(in.metadata).to_string(), route.error()));
    co_return;
  }
  auto counters = std::make_shared<ConnCounters>();
  counters->linked = in.tunnel->outbound_counters(route->chain);
  auto tracked = std::make_shared<TrackedPacketConn>(route->conn, counters, &in.tunnel->statistics());
  const std::string shown = route->target_host.empty()
                                ? route->target.to_string()
                                : fmt::format("{}:{}", route->target_host, route->target.port);
  SessionEnd end;
  // Without a reader, only the flush wait and the forwarding compete; replies are not read here.
  if (in.reply_reader) {
    // The first branch to finish without an exception wins; the others are cancelled and waited
    // for before this resumes. That keeps the references to flush, queue and connection valid for
    // as long as a branch runs.
    auto ended = co_await (await_flush(flush, shown) ||
                           await_replies(in.reply_reader, tracked, route->target, shown) ||
                           forward_queue(*in.queue, *tracked, route->target, shown));
    // Each alternative of the variant is a SessionEnd, so the visit gives the winner's text
    // whichever branch it was.
    end = std::visit([](auto& e) { return std::move(e); }, ended);
  } else {
    auto ended =
        co_await (await_flush(flush, shown) || forward_queue(*in.queue, *tracked, route->target, shown));
    end = std::visit([](auto& e) { return std::move(e); }, ended);
  }
  KORU_LOG(Debug, kSessionTarget, end.text);
  (void)tracked->close();
}

// A time before the epoch becomes 0, because a negative count cast to unsigned would turn into a
// huge one.
std::uint64_t clock_ms(const koru_common::time::TimeSource& time) {
  const auto d = time.now().time_since_epoch();
  return d.count() < 0 ? 0 : std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Keeps only a weak pointer between rounds, so the task does not keep the table alive. A dropped
// table is noticed at the next wake-up, up to one period later.
asio::awaitable<void> nat_sweeper(std::weak_ptr<NatTable> table, std::chrono::milliseconds idle,
                                  std::chrono::milliseconds period,
                                  std::shared_ptr<koru_common::time::TimeSource> time) {
  // Nothing here notifies it; it only fills the wait's second parameter, leaving the wait to end
  // by time or cancellation.
  koru_common::sync::Notify never;
  for (;;) {
    {
      // Scoped to the inner block so that the strong reference is released before the wait below;
      // held across it, the table could not be freed in the meantime.
      std::shared_ptr<NatTable> t = table.lock();
      if (!t) {
        KORU_LOG(Debug, kUdpTarget, "UDP NAT sweeper: table dropped, exiting");
        co_return;
      }
      const std::size_t before = t->size();
      if (before > 0) {
        t->remove_idle(clock_ms(*time), std::uint64_t(idle.count()));
        const std::size_t after = t->size();
        if (after < before) {
          KORU_LOG(
              Debug, kUdpTarget,
              fmt::format("UDP NAT sweeper: evicted {} idle sessions (remaining {})", before - after, after));
        }
      }
    }
    co_await time->wait_until(time->now() + period, never);
    // The wait does not say why it ended, so cancellation is checked before another round starts.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// Sessions may idle for 60 seconds and are checked about every 15, so one goes roughly 60 to 75
// seconds after its last activity.
void spawn_nat_sweeper(const asio::any_io_executor& ex, tunnel::Tunnel& tunnel) {
  koru_common::task::spawn(ex, nat_sweeper(tunnel.nat_table(), std::chrono::seconds(60),
                                           std::chrono::seconds(15), tunnel.time_source()));
}

}  // namespace koru_tunnel::udp
