#include "tun/tcp.hpp"

#include <koru_common/log.hpp>
#include <koru_common/metadata.hpp>
#include <koru_tunnel/dns_handle.hpp>
#include <koru_tunnel/tcp_handler.hpp>

#include "koru_listener/inbound.hpp"
#include "stream_sniff.hpp"
#include "tun/udp.hpp"

namespace koru_listener::tun {

namespace {
constexpr std::string_view kTarget = "koru_listener::tun";
constexpr std::uint16_t kDnsPort = 53;

std::string text(const asio::ip::tcp::endpoint& ep) { return koru_common::SocketAddr::from(ep).to_string(); }

}  // namespace

koru_common::Metadata tun_tcp_metadata(const asio::ip::tcp::endpoint& source,
                                       const asio::ip::tcp::endpoint& destination,
                                       const std::string& listener_name,
                                       const std::optional<koru_config::ListenerSpecialRoute>& route_pair) {
  koru_common::Metadata m;
  m.network = koru_common::NetworkType::Tcp;
  m.inbound_type = koru_common::InboundType::Tun;
  m.source_ip = source.address();
  m.source_port = source.port();
  m.destination_ip = destination.address();
  m.destination_port = destination.port();
  m.inbound_name = koru_common::CompactText(listener_name);
  apply_special_route(route_pair, m);
  return m;
}

namespace {

// A connection's values until it is handed to the tunnel.
struct TunTcpJob {
  koru_common::ProxyStreamPtr stream;
  asio::ip::tcp::endpoint source;
  asio::ip::tcp::endpoint destination;
  std::string listener_name;
  std::optional<koru_config::ListenerSpecialRoute> route_pair;
  std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel;
  koru_dns::server::QueryPermitsPtr dns_permits;
  std::shared_ptr<const sniffer::Sniffer> sniffer;
  bool tcp_dns = false;
  std::chrono::milliseconds first_payload_wait{};
};

// What the tunnel's handler takes.
struct TunHandoff {
  koru_common::Metadata metadata;
  std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel;
  koru_common::ProxyStreamPtr stream;
  std::vector<std::uint8_t> prefix;
};

// The connection up to its hand-over to the tunnel: the first payload, DNS
// over TCP answered here, sniffing. Null when it ended here. Its frame (and
// the job) is gone before the tunnel's handler starts.
asio::awaitable<std::unique_ptr<TunHandoff>> prepare_tun_tcp(std::unique_ptr<TunTcpJob> job) {
  const asio::ip::tcp::endpoint& source = job->source;
  const asio::ip::tcp::endpoint& destination = job->destination;
  auto first = co_await stream_sniff::read_first_payload(*job->stream, job->first_payload_wait);
  if (!first) {
    KORU_LOG(Debug, kTarget,
             fmt::format("tun TCP: dropping {} -> {} before payload: {}", text(source), text(destination),
                         first.error().message()));
    co_return nullptr;
  }
  std::vector<std::uint8_t> prefix = std::move(*first);
  if (prefix.empty()) {
    KORU_LOG(Debug, kTarget,
             fmt::format("tun TCP: {} -> {} silent for {}ms, dialing without prefix", text(source),
                         text(destination), job->first_payload_wait.count()));
  }

  if (job->tcp_dns && destination.port() == kDnsPort) {
    koru_common::ProxyStreamPtr dns_stream = stream_sniff::with_prefix(std::move(prefix), std::move(job->stream));
    auto served = co_await koru_dns::server::serve_tcp_connection(
        *dns_stream, koru_tunnel::dns_resolver_handle(job->tunnel), std::move(job->dns_permits));
    if (!served) {
      KORU_LOG(Debug, kTarget,
               fmt::format("tun TCP DNS: {} -> {}: {}", text(source), text(destination),
                           served.error().message()));
    }
    co_return nullptr;
  }

  auto handoff = std::make_unique<TunHandoff>();
  handoff->metadata = tun_tcp_metadata(source, destination, job->listener_name, job->route_pair);
  if (job->sniffer) {
    note_connection(koru_tunnel::current_dns_resolver(*job->tunnel).get(), handoff->metadata);
    co_await stream_sniff::complete_tls_prefix(*job->stream, prefix, job->sniffer->timeout());
    job->sniffer->sniff_tcp_payload(prefix, handoff->metadata);
  }
  handoff->stream = stream_sniff::with_prefix(std::move(prefix), std::move(job->stream));
  handoff->prefix =
      co_await koru_tunnel::tcp::sniff_fake_ip_name(*job->tunnel, *handoff->stream, handoff->metadata);
  handoff->tunnel = std::move(job->tunnel);
  co_return handoff;
}

// Not a coroutine itself: the handler's frame takes the values, and the
// hand-over is freed here, before the handler starts.
asio::awaitable<void> enter_tunnel(std::unique_ptr<TunHandoff> handoff) {
  asio::awaitable<void> handler =
      koru_tunnel::conn_notes::with_scope(std::move(handoff->metadata), std::move(handoff->tunnel),
                                          std::move(handoff->stream), std::move(handoff->prefix));
  handoff.reset();
  return handler;
}

// The connection's task: only this small frame waits beneath the tunnel's
// handler while it relays; the connection's permit is this frame's.
asio::awaitable<void> run_tun_tcp(std::unique_ptr<TunTcpJob> job, koru_dns::server::QueryPermits::Permit permit) {
  const koru_dns::server::QueryPermits::Permit held = std::move(permit);
  std::unique_ptr<TunHandoff> handoff;
  {
    auto prepared = prepare_tun_tcp(std::move(job));
    handoff = co_await std::move(prepared);
  }
  if (!handoff) co_return;
  auto handler = enter_tunnel(std::move(handoff));
  co_await std::move(handler);
}

}  // namespace

asio::awaitable<void> handle_tun_tcp(koru_common::ProxyStreamPtr stream, asio::ip::tcp::endpoint source,
                                     asio::ip::tcp::endpoint destination, std::string listener_name,
                                     std::optional<koru_config::ListenerSpecialRoute> route_pair,
                                     std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel,
                                     koru_dns::server::QueryPermitsPtr dns_permits,
                                     koru_dns::server::QueryPermits::Permit permit,
                                     std::shared_ptr<const sniffer::Sniffer> sniffer, bool tcp_dns,
                                     std::chrono::milliseconds first_payload_wait) {
  // Not a coroutine itself: the values go into the job, which the task's
  // preparation frees before the tunnel's handler starts.
  auto job = std::make_unique<TunTcpJob>(TunTcpJob{std::move(stream), source, destination, std::move(listener_name),
                                                   std::move(route_pair), std::move(tunnel), std::move(dns_permits),
                                                   std::move(sniffer), tcp_dns, first_payload_wait});
  return run_tun_tcp(std::move(job), std::move(permit));
}

}  // namespace koru_listener::tun
