#pragma once
// The "socks5" outbound: TCP through an upstream SOCKS5 server with CONNECT
// (RFC 1928), optionally after username/password authentication (RFC 1929)
// and optionally over TLS; with `udp` set, datagrams go through the server's
// UDP ASSOCIATE relay.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <koru_common/adapter.hpp>
#include <koru_common/tcp_dialer.hpp>
#include <koru_transport/tls/tls_layer.hpp>

namespace koru_proxy {

// The UDP relay endpoint a server advertises.
struct RelayAddress {
  struct Domain {
    std::string host;
    std::uint16_t port = 0;
  };
  // The server's own host: it answered with the unspecified address.
  struct Server {
    std::uint16_t port = 0;
    bool v6 = false;
  };
  std::variant<koru_common::SocketAddr, Domain, Server> value;

  std::uint16_t port() const noexcept;
  // Addr(1.2.3.4:5), Domain { host: "h", port: 5 }, Server { port: 0, v6: false }.
  std::string debug() const;
};

class Socks5Adapter final : public koru_common::OutboundAdapter {
 public:
  using Credentials = std::pair<std::string, std::string>;

  Socks5Adapter(std::string name, std::string server, std::uint16_t port, std::optional<Credentials> credentials,
                bool tls, bool skip_cert_verify, koru_common::TcpDialerPtr dialer);

  // The entry's "udp" key; set right after construction.
  void set_udp(bool udp) noexcept { udp_ = udp; }

  std::string_view name() const noexcept override { return name_; }
  koru_common::AdapterType adapter_type() const noexcept override { return koru_common::AdapterType::Socks5; }
  std::string detail_text() const override { return address_; }
  bool support_udp() const override;
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_over(
      koru_common::ProxyStreamPtr stream, const koru_common::Metadata& metadata) override;
  bool udp_fail_closed(bool requested) const override { return requested; }
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }
  std::optional<std::string> tls_server_name() const override;

  // Method selection and, when the server chooses it, authentication.
  asio::awaitable<koru_common::Result<void, koru_common::ProxyError>> negotiate(
      koru_common::ProxyStream& stream) const;
  // The whole CONNECT exchange (negotiation first).
  asio::awaitable<koru_common::Result<void, koru_common::ProxyError>> connect(
      koru_common::ProxyStream& stream, const koru_common::Metadata& metadata) const;

 private:
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_server(
      bool lookup_exempt) const;
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> wrap_tls(
      koru_common::ProxyStreamPtr stream) const;
  asio::awaitable<koru_common::Result<koru_common::SocketAddr, koru_common::ProxyError>> resolve_relay(
      const RelayAddress& relay) const;

  std::optional<Credentials> credentials_;
  std::shared_ptr<const koru_transport::tls::TlsLayer> tls_;
  std::string name_;
  std::string server_;
  std::string address_;
  koru_common::TcpDialerPtr dialer_;
  std::shared_ptr<koru_common::AdapterHealth> health_;
  std::uint16_t port_;
  bool udp_ = false;
};

namespace socks5_adapter {

// Whether a datagram from `source` may come from `relay` (a domain relay
// compares ports only; IPv4-mapped addresses count as IPv4).
bool udp_source_matches(const RelayAddress& relay, const koru_common::SocketAddr& source);

}  // namespace socks5_adapter
}  // namespace koru_proxy
