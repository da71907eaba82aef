/*
 * Opens TCP streams and UDP sockets directly on the system's network through socket_protect,
 * handing failures back as IoResult values. The TcpDialer defaults at the end refuse with
 * Unsupported, so a dialer overrides just what it can do; SystemDialer overrides all four. It
 * holds no state of its own, which lets `make_plain_tcp_dialer` give every caller the same
 * instance.
 */
#include "koru_common/tcp_dialer.hpp"

#include <optional>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "koru_common/socket_protect.hpp"

namespace koru_common {

namespace {

// Makes an awaited operation return its error code instead of throwing, so it can be turned into
// an IoError.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

IoError unsupported(std::string_view what) {
  return IoError(IoErrorKind::Unsupported, fmt::format("dialer: {} is not supported by this dialer", what));
}

// Turns off the delay that gathers small writes. This is best effort: if the option cannot be set,
// the stream is handed out all the same.
ProxyStreamPtr tcp_stream(socket_protect::TcpStream socket) {
  asio::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  return std::make_unique<TcpProxyStream>(std::move(socket));
}

// A bound UDP socket for `target`, connected to it.
asio::awaitable<IoResult<socket_protect::UdpSocket>> connected_udp(SocketAddr target) {
  // Done before the bind, so that the socket is bound for the same form of the address that it
  // then connects to.
  target = socket_protect::to_canonical_socket_addr(target);
  auto socket = co_await socket_protect::bind_udp_for(target.ip);
  if (!socket) co_return fail(std::move(socket.error()));
  // Connecting a UDP socket sends nothing; it fixes the peer, and datagrams from elsewhere are no
  // longer delivered. Success therefore does not show that the peer is there.
  auto [ec] = co_await socket->async_connect(target.endpoint<asio::ip::udp>(), kTuple);
  if (ec) co_return fail(IoError::from_error_code(ec));
  co_return std::move(*socket);
}

class SystemDialer final : public TcpDialer {
 public:
  bool is_chained() const noexcept override { return false; }

  asio::awaitable<IoResult<ProxyStreamPtr>> connect_host(std::string host, std::uint16_t port,
                                                         bool lookup_exempt) override {
    (void)lookup_exempt;
    auto socket = co_await socket_protect::connect_host_port(std::move(host), port);
    if (!socket) co_return fail(std::move(socket.error()));
    co_return tcp_stream(std::move(*socket));
  }

  asio::awaitable<IoResult<ProxyStreamPtr>> connect_addr(SocketAddr address, bool lookup_exempt) override {
    (void)lookup_exempt;
    auto socket = co_await socket_protect::connect_protected(address);
    if (!socket) co_return fail(std::move(socket.error()));
    co_return tcp_stream(std::move(*socket));
  }

  // Tries the candidates in order and returns the first socket that connects. With an IPv6 and
  // then an IPv4 candidate on a host without an IPv6 route, the first connect fails, its error is
  // remembered, and the second candidate is returned. A peer that merely stays silent does not
  // move the loop on.
  asio::awaitable<IoResult<PacketConnPtr>> dial_packet(DialTarget target, bool lookup_exempt) override {
    (void)lookup_exempt;
    std::vector<SocketAddr> candidates;
    if (const auto* address = std::get_if<SocketAddr>(&target.value)) {
      candidates.push_back(*address);
    } else {
      const auto& domain = std::get<DialTarget::Domain>(target.value);
      auto resolved = co_await socket_protect::resolve(domain.host, domain.port);
      if (!resolved) co_return fail(std::move(resolved.error()));
      candidates = std::move(*resolved);
    }
    std::optional<IoError> remembered;
    for (const SocketAddr& candidate : candidates) {
      // `connected_udp` does this for itself too, but the connection also keeps `peer`, which has
      // to match the address the socket is connected to.
      const SocketAddr peer = socket_protect::to_canonical_socket_addr(candidate);
      auto socket = co_await connected_udp(peer);
      if (!socket) {
        // Folds each failure into a single error, which is reported only if no candidate connects.
        remembered = socket_protect::pick_error(std::move(remembered), std::move(socket.error()));
        continue;
      }
      socket_protect::set_udp_recv_buffer(*socket);
      co_return PacketConnPtr(std::make_shared<UdpPacketConn>(std::move(*socket), peer));
    }
    if (remembered) co_return fail(std::move(*remembered));
    // Reached only with an empty candidate list, as each failed candidate leaves an error behind.
    co_return fail(IoError(IoErrorKind::NotFound, "no UDP dial candidates"));
  }

  bool supports_udp() const override { return true; }

  // The address is the remote one: the socket comes back connected to it.
  asio::awaitable<IoResult<DatagramSocketPtr>> bind_datagram(SocketAddr address) override {
    auto socket = co_await connected_udp(address);
    if (!socket) co_return fail(std::move(socket.error()));
    co_return DatagramSocketPtr(std::make_unique<ConnectedUdpSocket>(std::move(*socket)));
  }
};

}  // namespace

std::string DialTarget::to_string() const {
  if (const auto* address = std::get_if<SocketAddr>(&value)) return address->to_string();
  const auto& d = std::get<Domain>(value);
  // The host is printed as it stands: host "db" with port 53 gives "db:53", and an IPv6 literal
  // gets no brackets added.
  return fmt::format("{}:{}", d.host, d.port);
}

// This default and the three below are coroutines, so the refusal arrives when the result is
// awaited.
asio::awaitable<IoResult<ProxyStreamPtr>> TcpDialer::connect_host(std::string host, std::uint16_t port,
                                                                 bool lookup_exempt) {
  (void)host;
  (void)port;
  (void)lookup_exempt;
  co_return fail(unsupported("connect_host"));
}

asio::awaitable<IoResult<ProxyStreamPtr>> TcpDialer::connect_addr(SocketAddr address, bool lookup_exempt) {
  (void)address;
  (void)lookup_exempt;
  co_return fail(unsupported("connect_addr"));
}

asio::awaitable<IoResult<PacketConnPtr>> TcpDialer::dial_packet(DialTarget target, bool lookup_exempt) {
  (void)target;
  (void)lookup_exempt;
  co_return fail(unsupported("dial_packet"));
}

asio::awaitable<IoResult<DatagramSocketPtr>> TcpDialer::bind_datagram(SocketAddr address) {
  (void)address;
  co_return fail(unsupported("bind_datagram"));
}

TcpDialerPtr make_plain_tcp_dialer() {
  // Made on the first call; the language guarantees a single initialisation even when several
  // threads arrive at once.
  static const TcpDialerPtr instance = std::make_shared<SystemDialer>();
  return instance;
}

}  // namespace koru_common
