#include "socks5/socks5_udp.hpp"

#include <bit>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/backoff.hpp>
#include <koru_common/log.hpp>
#include <koru_common/net.hpp>
#include <koru_common/socket_protect.hpp>
#include <koru_common/task_local.hpp>

namespace koru_listener::socks5_udp {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoResult;
using koru_common::Metadata;
using koru_common::SocketAddr;

namespace {

koru_common::IpAddr unmapped(const koru_common::IpAddr& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

}  // namespace

std::uint64_t activity_ms(const koru_common::time::TimeSource& time) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(time.now().time_since_epoch()).count());
}

std::string UdpRelayKey::to_string() const {
  if (const auto* s = std::get_if<SocketAddr>(&value)) return s->to_string();
  const auto& d = std::get<1>(value);
  return fmt::format("{}:{}", d.first.view(), d.second);
}

std::size_t UdpRelayKeyHash::operator()(const UdpRelayKey& k) const noexcept {
  if (const auto* s = std::get_if<SocketAddr>(&k.value)) {
    const std::string ip = s->ip.to_string();
    return std::hash<std::string>{}(ip)*31 + s->port;
  }
  const auto& d = std::get<1>(k.value);
  return std::hash<std::string_view>{}(d.first.view()) * 37 + d.second + 1;
}

UdpRelayKey lookup_key(const UdpRequest& request) {
  if (const auto* ip = std::get_if<koru_common::IpAddr>(&request.destination))
    return UdpRelayKey{SocketAddr{unmapped(*ip), request.port}};
  const std::string& name = std::get<std::string>(request.destination);
  if (auto ip = koru_common::net::parse_ip_literal(name))
    return UdpRelayKey{SocketAddr{unmapped(*ip), request.port}};
  return UdpRelayKey{std::make_pair(koru_common::ascii_lowercase_short(name), request.port)};
}

UdpRelayKey session_key(const Metadata& m) {
  if (!m.host.empty()) return UdpRelayKey{std::make_pair(m.host, m.destination_port)};
  return UdpRelayKey{SocketAddr{m.destination_ip.value_or(koru_common::IpAddr()), m.destination_port}};
}

UdpAssociation::UdpAssociation(Metadata tmpl, std::shared_ptr<asio::ip::udp::socket> relay,
                               std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel,
                               UdpAssociateSettings settings, SessionRunner runner,
                               std::shared_ptr<koru_common::time::TimeSource> clock, asio::any_io_executor tasks)
    : template_(std::move(tmpl)),
      relay_(std::move(relay)),
      tunnel_(std::move(tunnel)),
      settings_(settings),
      runner_(std::move(runner)),
      clock_(clock ? std::move(clock) : koru_common::time::steady_time_source()),
      tasks_(std::move(tasks)) {}

UdpAssociation::~UdpAssociation() { clear(); }

void UdpAssociation::remove(std::unordered_map<UdpRelayKey, Session, UdpRelayKeyHash>::iterator it) {
  // Closing the queue ends the session task, which ends its reply writer.
  it->second.queue->close();
  sessions_.erase(it);
}

void UdpAssociation::clear() {
  for (auto& [key, s] : sessions_) s.queue->close();
  sessions_.clear();
}

void UdpAssociation::count_drop(std::uint64_t& counter, std::string_view text) {
  ++counter;
  if (std::has_single_bit(counter)) KORU_LOG(Debug, kTarget, fmt::format("{} (dropped {})", text, counter));
}

UdpAssociation::Delivery UdpAssociation::deliver(const UdpRelayKey& key,
                                                 std::span<const std::uint8_t> payload) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return Delivery::NoSession;
  if (it->second.closed->load(std::memory_order_acquire)) {
    remove(it);
    return Delivery::NoSession;
  }
  if (it->second.queue->offer(koru_tunnel::udp::Datagram(payload.begin(), payload.end()))) {
    it->second.last_active->store(activity_ms(*clock_), std::memory_order_relaxed);
    return Delivery::Taken;
  }
  if (it->second.closed->load(std::memory_order_acquire)) {
    remove(it);
    return Delivery::NoSession;
  }
  count_drop(queue_drops_, "SOCKS5 UDP session queue full: dropping datagram");
  return Delivery::Dropped;
}

koru_common::Result<void, std::string> UdpAssociation::handle_datagram(
    SocketAddr source, std::span<const std::uint8_t> datagram) {
  auto req = parse_udp_request(datagram);
  if (!req) return fail(std::move(req.error()));
  const auto payload = datagram.subspan(req->header_len);
  const UdpRelayKey lookup = lookup_key(*req);
  if (deliver(lookup, payload) != Delivery::NoSession) return {};

  Metadata m = template_;
  m.network = koru_common::NetworkType::Udp;
  m.source_ip = source.ip;
  m.source_port = source.port;
  m.destination_port = req->port;
  if (const auto* ip = std::get_if<koru_common::IpAddr>(&req->destination)) {
    m.destination_ip = *ip;
    m.host = koru_common::CompactText();
  } else {
    m.destination_ip.reset();
    m.host = koru_common::ascii_lowercase_short(std::get<std::string>(req->destination));
  }
  if (tunnel_ && tunnel_->pre_handle_metadata(m)) {
    KORU_LOG(Debug, kTarget,
             fmt::format("socks5 udp: drop datagram to unmapped fake-ip {}:{}",
                         m.destination_ip ? m.destination_ip->to_string() : m.host.str(), req->port));
    return {};
  }
  const UdpRelayKey key = session_key(m);
  if (!(key == lookup) && deliver(key, payload) != Delivery::NoSession) return {};

  if (sessions_.size() >= settings_.max_sessions) {
    sweep();
    if (sessions_.size() >= settings_.max_sessions) {
      count_drop(limit_drops_,
                 fmt::format("SOCKS5 UDP association holds {} sessions: dropping datagram to {}",
                             settings_.max_sessions, key.to_string()));
      return {};
    }
  }

  auto queue = std::make_shared<koru_tunnel::udp::DatagramQueue>(kQueueEntries);
  (void)queue->offer(koru_tunnel::udp::Datagram(payload.begin(), payload.end()));
  Session s{queue, std::make_shared<std::atomic<std::uint64_t>>(activity_ms(*clock_)),
            std::make_shared<std::atomic<bool>>(false)};
  SessionStart start{std::move(m), queue, relay_, source, s.last_active, s.closed, clock_};
  auto runner =
      runner_ ? runner_ : [tunnel = tunnel_](SessionStart st) { return run_session(std::move(st), tunnel); };
  koru_common::task::spawn(asio::make_strand(tasks_),
                           [](SessionRunner r, SessionStart st) -> asio::awaitable<void> {
                             auto closed = st.closed;
                             try {
                               co_await r(std::move(st));
                             } catch (...) {
                             }
                             closed->store(true, std::memory_order_release);
                           }(std::move(runner), std::move(start)));
  sessions_.emplace(key, std::move(s));
  return {};
}

void UdpAssociation::sweep() {
  const std::uint64_t now = activity_ms(*clock_);
  const auto limit = static_cast<std::uint64_t>(settings_.idle_limit.count());
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const std::uint64_t stamp = it->second.last_active->load(std::memory_order_relaxed);
    const std::uint64_t idle = now > stamp ? now - stamp : 0;
    if (it->second.closed->load(std::memory_order_relaxed) || idle >= limit) {
      it->second.queue->close();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {

// The running association: the control connection, the relay socket and the
// sessions, served by three loops on one strand.
class AssociationRun {
 public:
  AssociationRun(ClientStream& control, SocketAddr peer, std::optional<SocketAddr> bound,
                 std::shared_ptr<asio::ip::udp::socket> relay, UdpAssociation& sessions,
                 std::chrono::milliseconds sweep_interval, std::shared_ptr<koru_common::time::TimeSource> clock)
      : control_(control),
        peer_(peer),
        bound_(bound),
        relay_(std::move(relay)),
        sessions_(sessions),
        sweep_interval_(sweep_interval),
        clock_(std::move(clock)) {}

  asio::awaitable<void> run() {
    using namespace asio::experimental::awaitable_operators;
    co_await (control_loop() || receive_loop() || sweep_loop());
    sessions_.clear();
  }

 private:
  asio::awaitable<void> control_loop() {
    std::array<std::uint8_t, 16> buf{};
    for (;;) {
      auto r = co_await control_.read(buf);
      if (!r || *r == 0) break;
    }
    KORU_LOG(Debug, kTarget,
             fmt::format("SOCKS5 UDP ASSOCIATE from {} closed; tearing down {} sessions", peer_.to_string(),
                         sessions_.session_count()));
  }

  asio::awaitable<void> receive_loop() {
    std::vector<std::uint8_t> buf(65535);
    koru_common::backoff::Delay delay = koru_common::backoff::kInitialDelay;
    for (;;) {
      asio::error_code ec;
      asio::ip::udp::endpoint from;
      const std::size_t n = co_await relay_->async_receive_from(
          asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        const IoError err = IoError::from_error_code(ec);
        const bool paused = co_await koru_common::backoff::sleep_after_error(delay, err, *clock_);
        koru_common::log::write(paused ? koru_common::log::Level::Warn : koru_common::log::Level::Debug,
                                kTarget, "SOCKS5 UDP recv error: " + err.message());
        continue;
      }
      delay = koru_common::backoff::kInitialDelay;
      take(SocketAddr::from(from), std::span<const std::uint8_t>(buf.data(), n));
    }
  }

  // The sweeps run on the sessions' clock.
  asio::awaitable<void> sweep_loop() {
    for (;;) {
      sessions_.sweep();
      co_await koru_common::time::sleep_until(*clock_, koru_common::time::deadline_after(clock_->now(), sweep_interval_));
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
  }

  void take(SocketAddr source, std::span<const std::uint8_t> datagram) {
    if (source.ip != peer_.ip) {
      KORU_LOG(Debug, kTarget,
               fmt::format("SOCKS5 UDP ignoring source {}: TCP peer is {}", source.to_string(),
                           peer_.to_string()));
      return;
    }
    if (bound_ && !(*bound_ == source)) {
      KORU_LOG(Debug, kTarget,
               fmt::format("SOCKS5 UDP ignoring source {}: association is bound to {}", source.to_string(),
                           bound_->to_string()));
      return;
    }
    if (!bound_) {
      auto parsed = parse_udp_request(datagram);
      if (!parsed) {
        KORU_LOG(Debug, kTarget,
                 fmt::format("SOCKS5 UDP datagram from {}: {}", source.to_string(), parsed.error()));
        return;
      }
      bound_ = source;
    }
    if (auto r = sessions_.handle_datagram(source, datagram); !r)
      KORU_LOG(Debug, kTarget, fmt::format("SOCKS5 UDP datagram from {}: {}", source.to_string(), r.error()));
  }

  ClientStream& control_;
  SocketAddr peer_;
  std::optional<SocketAddr> bound_;
  std::shared_ptr<asio::ip::udp::socket> relay_;
  UdpAssociation& sessions_;
  std::chrono::milliseconds sweep_interval_;
  std::shared_ptr<koru_common::time::TimeSource> clock_;
};

// Where the client said it would send from, when that pins one source.
std::optional<SocketAddr> bound_from_request(const koru_common::Address& requested, SocketAddr peer) {
  if (requested.port() == 0) return std::nullopt;
  if (requested.is_domain()) return SocketAddr{peer.ip, requested.port()};
  const SocketAddr& a = *requested.socket_addr();
  if (a.ip.is_unspecified()) return SocketAddr{peer.ip, a.port};
  if (a.ip == peer.ip) return a;
  return std::nullopt;
}

}  // namespace

asio::awaitable<IoResult<void>> run_association(ClientStream& control, SocketAddr peer,
                                                koru_common::Address requested, Metadata tmpl,
                                                const InboundContext& context, SessionRunner runner,
                                                std::shared_ptr<koru_common::time::TimeSource> clock) {
  asio::error_code ec;
  const auto local = control.socket().local_endpoint(ec);
  if (ec) co_return fail(IoError::from_error_code(ec).wrap("SOCKS5 UDP: control connection address"));
  auto ex = control.socket().get_executor();
  auto relay = std::make_shared<asio::ip::udp::socket>(ex);
  const asio::ip::udp::endpoint bind_at(local.address(), 0);
  relay->open(bind_at.protocol(), ec);
  if (!ec) relay->bind(bind_at, ec);
  if (ec) co_return fail(IoError::from_error_code(ec).wrap("SOCKS5 UDP: bind relay socket"));
  const auto relay_ep = relay->local_endpoint(ec);
  if (ec) co_return fail(IoError::from_error_code(ec).wrap("SOCKS5 UDP: relay socket address"));
  const SocketAddr relay_addr = SocketAddr::from(relay_ep);

  std::vector<std::uint8_t> reply{5, 0, 0};
  if (relay_addr.ip.is_v4()) {
    reply.push_back(1);
    const auto b = relay_addr.ip.to_v4().to_bytes();
    reply.insert(reply.end(), b.begin(), b.end());
  } else {
    reply.push_back(4);
    const auto b = relay_addr.ip.to_v6().to_bytes();
    reply.insert(reply.end(), b.begin(), b.end());
  }
  reply.push_back(static_cast<std::uint8_t>(relay_addr.port >> 8));
  reply.push_back(static_cast<std::uint8_t>(relay_addr.port));
  if (auto w = co_await koru_common::write_all(control, reply); !w) co_return fail(std::move(w.error()));
  KORU_LOG(Debug, kTarget,
           fmt::format("SOCKS5 UDP ASSOCIATE from {}: relay bound on {}", peer.to_string(),
                       relay_addr.to_string()));

  if (!clock) clock = koru_common::time::steady_time_source();
  UdpAssociation sessions(std::move(tmpl), relay, context.tunnel, context.udp, std::move(runner), clock, ex);
  AssociationRun run(control, peer, bound_from_request(requested, peer), relay, sessions,
                     context.udp.sweep_interval, clock);
  auto strand = asio::make_strand(ex);
  co_await asio::co_spawn(strand, run.run(), asio::use_awaitable);
  relay->close(ec);
  co_return IoResult<void>{};
}

asio::awaitable<koru_common::Result<void, std::string>> reply_writer(koru_common::PacketConn& conn,
                                                                     const SessionStart& s) {
  std::vector<std::uint8_t> buf(65535);
  std::vector<std::uint8_t> reply;
  for (;;) {
    auto got = co_await conn.recv_from(buf);
    if (!got) co_return fail("reply reader task: " + got.error().message());
    reply.clear();
    encode_reply(got->from, std::span<const std::uint8_t>(buf.data(), got->size), reply);
    asio::error_code ec;
    s.relay->send_to(asio::buffer(reply), s.client.endpoint<asio::ip::udp>(), 0, ec);
    if (ec) co_return fail("reply reader task: " + IoError::from_error_code(ec).message());
    s.last_active->store(activity_ms(*s.clock), std::memory_order_relaxed);
  }
}

namespace {

// The reply reader handed to the tunnel's session: owns what it uses.
asio::awaitable<koru_common::Result<void, std::string>> reply_with(koru_common::PacketConnPtr conn,
                                                                   std::shared_ptr<const SessionStart> s) {
  co_return co_await reply_writer(*conn, *s);
}

}  // namespace

asio::awaitable<void> run_session(SessionStart start, std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel) {
  if (!tunnel) co_return;
  auto shared = std::make_shared<const SessionStart>(start);
  koru_tunnel::udp::SessionInputs in;
  in.metadata = start.metadata;
  in.client = start.client;
  in.tunnel = std::move(tunnel);
  in.queue = start.queue;
  in.closed = start.closed;
  in.reply_reader = [shared](koru_common::PacketConnPtr conn, SocketAddr) {
    return reply_with(std::move(conn), shared);
  };
  co_await koru_tunnel::udp::run_session(std::move(in));
}

}  // namespace koru_listener::socks5_udp
