// One UDP flow of the TUN listener: from its first datagram to a dialed
// outbound packet connection, then both directions until it goes idle.
#include <random>

#include <asio/experimental/awaitable_operators.hpp>

#include <koru_common/group_scope.hpp>
#include <koru_common/log.hpp>
#include <koru_common/task.hpp>
#include <koru_common/thread_rng.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_listener/sniffer_quic.hpp>
#include <koru_tunnel/dns_handle.hpp>
#include <koru_tunnel/udp.hpp>

#include "tun/udp.hpp"

namespace koru_listener::tun {

namespace {

using namespace asio::experimental::awaitable_operators;
using koru_common::fail;
using koru_common::Metadata;
using koru_common::SocketAddr;
using koru_common::time::TimeSource;
using Outcome = koru_common::Result<void, std::string>;
using Clock = TimeSource::Clock;

constexpr std::size_t kMaxSniffDatagrams = 4;
constexpr std::size_t kReplyChannelLen = 64;
constexpr std::size_t kReplyBuffer = 65535;

SocketAddr addr_of(const asio::ip::udp::endpoint& ep) { return SocketAddr::from(ep); }

std::size_t pick(std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(koru_common::thread_rng());
}

// Receives replies from the outbound and hands each to the flow, waiting
// while the flow's channel is full.
asio::awaitable<Outcome> tun_udp_reply_reader(koru_common::PacketConnPtr conn, QueueSender<Payload> replies) {
  std::vector<std::uint8_t> buf(kReplyBuffer);
  for (;;) {
    auto got = co_await conn->recv_from(buf);
    if (!got) co_return fail(fmt::format("downstream read: {}", got.error()));
    Payload reply(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size));
    if (!co_await replies.push(std::move(reply))) co_return Outcome{};
  }
}

struct ReaderSlot {
  std::optional<Outcome> result;
};

asio::awaitable<void> run_reader(koru_common::PacketConnPtr conn, QueueSender<Payload> replies,
                                 std::shared_ptr<ReaderSlot> slot) {
  Outcome r = co_await tun_udp_reply_reader(std::move(conn), std::move(replies));
  slot->result = std::move(r);
}

class Flow {
 public:
  explicit Flow(UdpFlowContext& ctx)
      : ctx_(ctx),
        tunnel_(*ctx.listener->tunnel),
        time_(tunnel_.time_source()),
        wake_(ctx.uplink.wakeup()),
        stop_(tunnel_.subscribe_udp_flush()) {
    m_.network = koru_common::NetworkType::Udp;
    m_.inbound_type = koru_common::InboundType::Tun;
    m_.inbound_name = koru_common::CompactText(ctx.inbound_name);
    m_.source_ip = ctx.client.address();
    m_.source_port = ctx.client.port();
    m_.destination_ip = ctx.original_destination.address();
    m_.destination_port = ctx.original_destination.port();
    if (const auto& route = ctx.listener->route) {
      std::optional<koru_common::CompactText> proxy, rule;
      if (route->proxy) proxy = koru_common::CompactText(*route->proxy);
      if (route->rule) rule = koru_common::CompactText(*route->rule);
      m_.set_listener_route(std::move(proxy), std::move(rule));
    }
    if (!wake_) wake_ = std::make_shared<koru_common::sync::Notify>();
  }

  ~Flow() {
    // A reader still running owns the connection's socket on its own strand:
    // closing it here would race the reader's cancellation. The reader lets
    // its reference go when the abort ends it, and the connection closes then.
    if (reader_ && !reader_->finished()) {
      reader_->abort();
      return;
    }
    if (conn_) (void)conn_->close();
  }

  asio::awaitable<Outcome> run() {
    std::variant<std::monostate, Outcome> ended =
        co_await (koru_tunnel::signals::watch_changed(stop_) || body());
    Outcome result = ended.index() == 0 ? Outcome{} : std::move(std::get<1>(ended));
    // The end: the reader first, then the connection (its wrapper leaves the
    // connection table when the flow's frame goes).
    if (reader_) {
      reader_->abort();
      (void)co_await reader_->join();
      reader_.reset();
    }
    if (conn_) {
      (void)conn_->close();
      conn_.reset();
    }
    co_return result;
  }

 private:
  asio::awaitable<Outcome> body() {
    const auto& sniffer = ctx_.listener->sniffer;
    bool sniff = false;
    if (sniffer) {
      const koru_dns::server::DnsResolverPtr resolver = koru_tunnel::current_dns_resolver(tunnel_);
      note_connection(resolver.get(), m_);
      sniff = sniffer->should_sniff_udp(m_);
    }
    if (sniff) co_await sniff_quic(*sniffer);

    if (tunnel_.pre_handle_metadata(m_)) co_return fail(std::string("unmapped fake-ip destination"));
    co_await tunnel_.pre_resolve(m_);
    (void)co_await tunnel_.resolve_udp_dst(m_);

    koru_tunnel::tunnel::RouteDecision route = co_await tunnel_.resolve_route(m_);
    const std::string shown = koru_common::Destination::of(m_).to_string();
    if (!route.adapter) co_return fail(fmt::format("no matching rule for {}", shown));
    const koru_common::AdapterPtr& adapter = route.adapter;

    // A proxy that carries names gets the fake-IP's name when no address
    // was found here; DIRECT needs the address.
    auto target = koru_tunnel::udp::send_target(adapter, m_, addr_of(ctx_.original_destination));
    if (!target) co_return fail(std::move(target.error()));
    target_ = target->target;

    if (koru_common::log::enabled(koru_common::log::Level::Info)) {
      const std::string_view payload =
          route.payload.empty() ? adapter->name() : std::string_view(route.payload);
      std::string chain(adapter->name());
      if (auto leaf = koru_tunnel::udp::follow_selection(adapter, m_))
        chain += fmt::format("[{}]", leaf->name());
      KORU_LOG(Info, kUdpTarget,
               fmt::format("UDP {} --> {} match {}({}) using {}", addr_of(ctx_.client).to_string(), shown,
                           route.rule, payload, chain));
    }

    auto scope = std::make_shared<koru_common::GroupDialScope>();
    auto dialed = co_await koru_common::group::dial_in_scope(adapter->dial_udp(m_),
                                                             std::string(adapter->name()), scope);
    if (!dialed) co_return fail(fmt::format("dial_udp via {}: {}", adapter->name(), dialed.error()));
    conn_ = tunnel_.track_udp(std::move(*dialed), m_, route, scope->chain());

    auto [reply_tx, reply_rx] = make_queue<Payload>(kReplyChannelLen, wake_);
    replies_ = std::move(reply_rx);
    reader_slot_ = std::make_shared<ReaderSlot>();
    reader_ = koru_common::task::spawn(ctx_.executor, run_reader(conn_, std::move(reply_tx), reader_slot_));
    idle_at_ = koru_common::time::deadline_after(time_->now(), ctx_.idle_timeout);

    std::vector<Payload> held = std::move(buffered_);
    for (Payload& d : held) {
      if (std::optional<Outcome> end = co_await send(d)) co_return std::move(*end);
    }
    co_return co_await relay();
  }

  // Offers the flow's first datagrams to the QUIC sniffer, keeping them.
  asio::awaitable<void> sniff_quic(const sniffer::Sniffer& sniffer) {
    const Clock::time_point until = koru_common::time::deadline_after(time_->now(), sniffer.timeout());
    sniffer_quic::QuicSniffState state;
    while (buffered_.size() < kMaxSniffDatagrams) {
      std::optional<Payload> d = ctx_.uplink.try_pop();
      if (!d) {
        if (ctx_.uplink.finished() || time_->now() >= until) co_return;
        co_await time_->wait_until(until, *wake_);
        continue;
      }
      const sniffer_quic::QuicSniffResult r = sniffer_quic::sniff_initial(state, *d);
      buffered_.push_back(std::move(*d));
      if (r.kind == sniffer_quic::QuicSniffResult::Kind::Host) {
        sniffer.accept_sniffed_host(r.host.view(), m_);
        co_return;
      }
      if (r.kind == sniffer_quic::QuicSniffResult::Kind::NotQuic) co_return;
    }
  }

  asio::awaitable<Outcome> relay() {
    enum class Event { Uplink, Reply, Idle };
    for (;;) {
      Event ready[3];
      std::size_t n = 0;
      if (ctx_.uplink.ready()) ready[n++] = Event::Uplink;
      if (replies_.ready()) ready[n++] = Event::Reply;
      if (time_->now() >= idle_at_) ready[n++] = Event::Idle;
      if (n == 0) {
        co_await time_->wait_until(idle_at_, *wake_);
        continue;
      }
      switch (ready[n == 1 ? 0 : pick(n)]) {
        case Event::Idle:
          co_return Outcome{};
        case Event::Uplink: {
          std::optional<Payload> d = ctx_.uplink.try_pop();
          if (!d) co_return Outcome{};  // the flow table forgot the flow
          if (std::optional<Outcome> end = co_await send(*d)) co_return std::move(*end);
          break;
        }
        case Event::Reply: {
          std::optional<Payload> reply = replies_.try_pop();
          if (!reply) co_return co_await reader_end();
          if (!deliver(std::move(*reply))) co_return Outcome{};
          break;
        }
      }
    }
  }

  // False when the TUN reply queue is closed.
  bool deliver(Payload reply) {
    switch (ctx_.replies.try_push(ReplyDatagram{std::move(reply), ctx_.original_destination, ctx_.client})) {
      case QueueOffer::Queued:
        ctx_.activity->store(koru_tunnel::udp::clock_ms(*time_), std::memory_order_relaxed);
        idle_at_ = koru_common::time::deadline_after(time_->now(), ctx_.idle_timeout);
        return true;
      case QueueOffer::Full:
        KORU_LOG(
            Debug, kUdpTarget,
            fmt::format("tun UDP reply queue full: dropping reply to {} (from {})",
                        addr_of(ctx_.client).to_string(), addr_of(ctx_.original_destination).to_string()));
        return true;
      case QueueOffer::Closed:
        break;
    }
    return false;
  }

  // How the reply reader ended, as the flow's end.
  asio::awaitable<Outcome> reader_end() {
    const koru_common::task::JoinResult joined = co_await reader_->join();
    switch (joined.outcome) {
      case koru_common::task::JoinResult::Outcome::Failed:
        co_return fail(fmt::format("downstream reader task: {}", joined.error));
      case koru_common::task::JoinResult::Outcome::Aborted:
        co_return fail(std::string("downstream reader task: cancelled"));
      case koru_common::task::JoinResult::Outcome::Completed:
        break;
    }
    if (reader_slot_->result && !*reader_slot_->result) co_return fail(reader_slot_->result->error());
    co_return fail(std::string("downstream reader exited"));
  }

  asio::awaitable<void> idle_expiry() {
    koru_common::sync::Notify never;
    while (time_->now() < idle_at_) co_await time_->wait_until(idle_at_, never);
  }

  // One datagram to the send target; the flow's end when it ends the flow.
  asio::awaitable<std::optional<Outcome>> send(const Payload& d) {
    auto ended = co_await (conn_->send_to(d, target_) || idle_expiry() || reader_end());
    if (ended.index() == 1) co_return Outcome{};
    if (ended.index() == 2) co_return std::move(std::get<2>(ended));
    auto& sent = std::get<0>(ended);
    if (!sent) co_return fail(fmt::format("upstream write {}: {}", target_.to_string(), sent.error()));
    if (*sent < d.size())
      co_return fail(
          fmt::format("upstream write {}: short write {}/{}", target_.to_string(), *sent, d.size()));
    idle_at_ = koru_common::time::deadline_after(time_->now(), ctx_.idle_timeout);
    co_return std::nullopt;
  }

  UdpFlowContext& ctx_;
  koru_tunnel::tunnel::Tunnel& tunnel_;
  std::shared_ptr<TimeSource> time_;
  std::shared_ptr<koru_common::sync::Notify> wake_;
  koru_tunnel::signals::WatchReceiver stop_;
  Metadata m_;
  std::vector<Payload> buffered_;
  SocketAddr target_;
  koru_common::PacketConnPtr conn_;
  QueueReceiver<Payload> replies_;
  std::shared_ptr<ReaderSlot> reader_slot_;
  koru_common::task::TaskPtr reader_;
  Clock::time_point idle_at_{};
};

}  // namespace

asio::awaitable<Outcome> handle_tun_udp_flow(UdpFlowContext ctx) {
  Flow flow(ctx);
  co_return co_await flow.run();
}

}  // namespace koru_listener::tun
