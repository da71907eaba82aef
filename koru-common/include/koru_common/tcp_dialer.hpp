#pragma once
// The pluggable dialer through which a protocol outbound opens the
// connections to its own server. The system dialer opens protected sockets of
// this machine; a chained dialer reaches the server through another proxy (an
// entry's `dialer-proxy`).
//
//   auto stream = co_await dialer->connect_host("proxy.example", 1080, false);
//   auto conn = co_await dialer->dial_packet(DialTarget::domain("relay", 5000), false);

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "koru_common/adapter.hpp"
#include "koru_common/io_error.hpp"
#include "koru_common/metadata.hpp"
#include "koru_common/stream.hpp"

namespace koru_common {

// Where a packet connection goes: a socket address, or a name with a port.
struct DialTarget {
  struct Domain {
    std::string host;
    std::uint16_t port = 0;
  };
  std::variant<SocketAddr, Domain> value;

  static DialTarget address(SocketAddr a) { return DialTarget{a}; }
  static DialTarget domain(std::string host, std::uint16_t port) {
    return DialTarget{Domain{std::move(host), port}};
  }
  // "1.2.3.4:80", "[::1]:53", "name:port".
  std::string to_string() const;
};

class TcpDialer {
 public:
  virtual ~TcpDialer() = default;
  // True when the dialer's connections go through another proxy.
  virtual bool is_chained() const noexcept = 0;

  // A TCP connection to the host, resolved as needed. `lookup_exempt` is
  // carried into the metadata of a chained dial; the system dialer ignores it.
  virtual asio::awaitable<IoResult<ProxyStreamPtr>> connect_host(std::string host, std::uint16_t port,
                                                                 bool lookup_exempt);
  // A TCP connection to one socket address.
  virtual asio::awaitable<IoResult<ProxyStreamPtr>> connect_addr(SocketAddr address, bool lookup_exempt);
  // The outbound that finally carries a connection to that target; none for
  // the system dialer.
  virtual AdapterPtr leaf_outbound(std::string_view host, std::uint16_t port) const {
    (void)host;
    (void)port;
    return nullptr;
  }
  // A UDP packet connection towards the target.
  virtual asio::awaitable<IoResult<PacketConnPtr>> dial_packet(DialTarget target, bool lookup_exempt);
  // Whether dial_packet can work at all.
  virtual bool supports_udp() const { return !is_chained(); }
  // A datagram socket towards one socket address.
  virtual asio::awaitable<IoResult<DatagramSocketPtr>> bind_datagram(SocketAddr address);
};

using TcpDialerPtr = std::shared_ptr<TcpDialer>;
using Dialer = TcpDialer;
using DialerPtr = TcpDialerPtr;

// The system dialer: holds nothing, connects directly through socket
// protection, is not chained. One shared instance.
TcpDialerPtr make_plain_tcp_dialer();
inline TcpDialerPtr system_dialer() { return make_plain_tcp_dialer(); }

}  // namespace koru_common
