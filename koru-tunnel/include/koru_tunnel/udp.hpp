#pragma once
// The tunnel's UDP road: from a flow an inbound hands over to an open
// outbound packet connection (connect_udp), the counting wrapper of that
// connection, the session task of one destination of a SOCKS5 UDP
// association (run_session), and the NAT table's idle sweeper.
//
//   auto queue = std::make_shared<udp::DatagramQueue>(64);
//   task::spawn(ex, udp::run_session(udp::SessionInputs{m, client, dns, tunnel, queue, closed,
//   reply_reader})); queue->offer(payload);   // never waits; a full queue drops

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <koru_common/adapter.hpp>
#include <koru_common/metadata.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/sync/queue.hpp>

#include "koru_tunnel/conn_table.hpp"
#include "koru_tunnel/tunnel.hpp"

namespace koru_tunnel::udp {

struct UdpRoute {
  tunnel::RouteDecision decision;
  koru_common::SocketAddr target;  // where every datagram goes
  std::string target_host;         // set when a proxy carries the flow to a name that was not resolved here
  koru_common::PacketConnPtr conn;
  koru_common::AdapterPtr leaf;  // the adapter that carries the flow, when known
  std::string chain;             // the leaf's name, else the chosen adapter's
};

// Follows group selections at most 16 members deep; the last member
// reached, none when the adapter has no member.
koru_common::AdapterPtr follow_selection(const koru_common::AdapterPtr& adapter,
                                         const koru_common::Metadata& m);
// None when the flow's effective kind cannot carry UDP (Reject, RejectDrop,
// Pass, PassRule, Rematch); otherwise the leaf (null for a plain outbound).
std::optional<koru_common::AdapterPtr> udp_leaf_adapter(const koru_common::AdapterPtr& adapter,
                                                        const koru_common::Metadata& m);
// Whether the adapter, or the members it selects (at most 16), is DIRECT.
bool chain_ends_direct(const koru_common::AdapterPtr& adapter, const koru_common::Metadata& m);
// Whether the outbound that carries the flow sends to a name itself (a
// proxy protocol), so the name need not be resolved here.
bool carries_domain_target(const koru_common::AdapterPtr& adapter, const koru_common::Metadata& m);

// Where a flow's datagrams go through `adapter`: a DNS outbound gets
// `dns_target` (else the destination as it stands); any other the
// destination's address, or, when it has none and the outbound carries a
// name itself, the unspecified address with the destination's port and the
// name in `host` (the outbound sends to the name). DIRECT and the others
// that need an address fail with "dst_ip not resolved for {}".
struct SendTarget {
  koru_common::SocketAddr target;
  std::string host;  // set when the flow goes to a name
};
koru_common::Result<SendTarget, std::string> send_target(const koru_common::AdapterPtr& adapter,
                                                         const koru_common::Metadata& m,
                                                         std::optional<koru_common::SocketAddr> dns_target);

// Pre-handles, resolves where needed, routes and dials one UDP flow; a
// failure text otherwise.
asio::awaitable<koru_common::Result<UdpRoute, std::string>> connect_udp(
    tunnel::Tunnel& tunnel, koru_common::Metadata& m, koru_common::SocketAddr client,
    std::optional<koru_common::SocketAddr> dns_target);

// Counts every successful send and receive into the flow's counters, its
// outbound's record and the tunnel's totals.
class TrackedPacketConn final : public koru_common::PacketConn {
 public:
  TrackedPacketConn(koru_common::PacketConnPtr inner, std::shared_ptr<ConnCounters> counters,
                    TrafficTotals* totals)
      : inner_(std::move(inner)), counters_(std::move(counters)), totals_(totals) {}
  // The same for a connection in the connection table: its guard's counters
  // are counted into, and the entry is removed with the wrapper.
  TrackedPacketConn(koru_common::PacketConnPtr inner, ConnectionGuard guard, TrafficTotals* totals)
      : inner_(std::move(inner)), counters_(guard.counters()), totals_(totals), guard_(std::move(guard)) {}
  asio::awaitable<koru_common::Result<koru_common::Received, koru_common::ProxyError>> recv_from(
      std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::Result<std::size_t, koru_common::ProxyError>> send_to(
      std::span<const std::uint8_t> data, koru_common::SocketAddr target) override;
  koru_common::IoResult<koru_common::SocketAddr> local_addr() const override { return inner_->local_addr(); }
  koru_common::Result<void, koru_common::ProxyError> close() override { return inner_->close(); }

 private:
  koru_common::PacketConnPtr inner_;
  std::shared_ptr<ConnCounters> counters_;
  TrafficTotals* totals_;
  std::optional<ConnectionGuard> guard_;
};

using Datagram = std::vector<std::uint8_t>;

// The bounded queue of one session: the association offers datagrams
// without waiting, the session takes them in order.
class DatagramQueue {
 public:
  explicit DatagramQueue(std::size_t capacity)
      : queue_(koru_common::sync::QueueOptions{.capacity = capacity,
                                               .readable = std::make_shared<koru_common::sync::Notify>(),
                                               .writable = nullptr,  // nobody waits for room
                                               .counted_senders = false,
                                               .storage_only_while_busy = false}) {}
  // False when the queue is full or closed (the datagram is dropped).
  bool offer(Datagram d) { return queue_.try_push(d) == koru_common::sync::QueueOffer::Queued; }
  // Ends the session at once: what is still queued is dropped, the next
  // take() sees the end.
  void close() { (void)queue_.close_and_take(); }
  // The next datagram; none once closed (or when the wait is cancelled).
  asio::awaitable<std::optional<Datagram>> take() { return queue_.pop(); }

 private:
  koru_common::sync::BoundedQueue<Datagram> queue_;
};

// Receives replies from the dialed connection and delivers them to the
// client; returns when that direction ends (an error text when it failed).
using ReplyReader = std::function<asio::awaitable<koru_common::Result<void, std::string>>(
    koru_common::PacketConnPtr conn, koru_common::SocketAddr target)>;

struct SessionInputs {
  koru_common::Metadata metadata;  // network udp, the client as source, the destination
  koru_common::SocketAddr client;
  std::optional<koru_common::SocketAddr> dns_target;
  std::shared_ptr<tunnel::Tunnel> tunnel;
  std::shared_ptr<DatagramQueue> queue;
  std::shared_ptr<std::atomic<bool>> closed;  // set when the session ends
  ReplyReader reply_reader;
};

// One destination of a SOCKS5 UDP association: dials once, forwards queued
// datagrams and runs the reply reader, until a dial failure, a flush of the
// tunnel's UDP sessions, the end of the reply reader, the end of the queue
// or a failed or short send; then sets `closed`.
asio::awaitable<void> run_session(SessionInputs in);

// The relay clock in whole milliseconds.
std::uint64_t clock_ms(const koru_common::time::TimeSource& time);

// Every `period`, removes the entries idle for `idle` or more; ends at the
// first tick that finds the table gone.
asio::awaitable<void> nat_sweeper(std::weak_ptr<NatTable> table, std::chrono::milliseconds idle,
                                  std::chrono::milliseconds period,
                                  std::shared_ptr<koru_common::time::TimeSource> time);
// Starts the sweeper of the tunnel's table (60 s idle, 15 s period), detached.
void spawn_nat_sweeper(const asio::any_io_executor& ex, tunnel::Tunnel& tunnel);

}  // namespace koru_tunnel::udp
