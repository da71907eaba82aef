#include "tun/system_tcp.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <koru_common/deadline_read.hpp>
#include <koru_common/log.hpp>
#include <koru_tunnel/dns_handle.hpp>
#include <koru_tunnel/tcp_handler.hpp>

#include "tun/udp.hpp"

namespace koru_listener::tun {

namespace {

constexpr std::string_view kTarget = "koru_listener::tun";
constexpr std::uint16_t kDnsPort = 53;

std::string text(const asio::ip::tcp::endpoint& ep) { return koru_common::SocketAddr::from(ep).to_string(); }

// Marks the connection's port-map entry closed however the task ends.
struct ClosedMark {
  std::shared_ptr<SystemPortMap> map;
  std::uint16_t port;
  ~ClosedMark() {
    if (map) map->mark_closed(port, std::chrono::steady_clock::now());
  }
};

enum class FirstByte { Present, Silent, Closed, Failed };

// Peeks at the client's first byte (left in the socket) within `wait`.
asio::awaitable<FirstByte> peek_first_byte(ClientStream& stream, std::chrono::milliseconds wait,
                                           const asio::ip::tcp::endpoint& source,
                                           const asio::ip::tcp::endpoint& destination) {
  using namespace asio::experimental::awaitable_operators;
  std::uint8_t first = 0;
  auto peek = stream.peek(std::span(&first, 1));
  auto timer = koru_common::wait_until(std::chrono::steady_clock::now() + wait);
  auto raced = co_await (std::move(peek) || std::move(timer));
  if (raced.index() == 1) co_return FirstByte::Silent;  // a server-first protocol goes on
  auto& peeked = std::get<0>(raced);
  if (!peeked) {
    KORU_LOG(Debug, kTarget,
             fmt::format("tun TCP: dropping {} -> {} before payload: {}", text(source), text(destination),
                         peeked.error().message()));
    co_return FirstByte::Failed;
  }
  if (*peeked == 0) {
    KORU_LOG(
        Debug, kTarget,
        fmt::format("tun TCP: dropping {} -> {}: closed before payload", text(source), text(destination)));
    co_return FirstByte::Closed;
  }
  co_return FirstByte::Present;
}

}  // namespace

asio::awaitable<void> handle_system_tcp(SystemTcpInputs in) {
  const ClosedMark mark{in.port_map, in.local_port};
  const koru_dns::server::QueryPermits::Permit held = std::move(in.permit);

  const FirstByte first = co_await peek_first_byte(*in.stream, in.first_byte_wait, in.source, in.destination);
  if (first == FirstByte::Closed || first == FirstByte::Failed) co_return;

  if (in.dns_hijack && in.destination.port() == kDnsPort) {
    auto served = co_await koru_dns::server::serve_tcp_connection(
        *in.stream, koru_tunnel::dns_resolver_handle(in.tunnel), std::move(in.dns_permits));
    if (!served) {
      KORU_LOG(Debug, kTarget,
               fmt::format("tun TCP DNS: {} -> {}: {}", text(in.source), text(in.destination),
                           served.error().message()));
    }
    co_return;
  }

  koru_common::Metadata m = tun_tcp_metadata(in.source, in.destination, in.listener_name, in.special_route);

  if (in.sniffer) {
    note_connection(koru_tunnel::current_dns_resolver(*in.tunnel).get(), m);
    co_await in.sniffer->sniff_with_timeout(*in.stream, m);
  }
  // The tunnel's TCP entry: an unmapped fake-IP destination is named from
  // the client's first bytes, then the connection is routed and relayed.
  co_await koru_tunnel::tcp::handle_tcp(std::move(in.tunnel), std::move(in.stream), std::move(m));
}

}  // namespace koru_listener::tun
