#pragma once
// The "trojan" outbound: a TLS connection to the server, one request header
// (the hex SHA-224 of the password, a command and the destination), then the
// connection's bytes (connect) or framed datagrams (UDP associate).
//
//   header: hex(sha224(password)) CRLF cmd atyp addr port CRLF
//   frame:  atyp addr port length(2) CRLF payload

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <koru_common/adapter.hpp>
#include <koru_common/tcp_dialer.hpp>
#include <koru_transport/tls/tls_layer.hpp>

namespace koru_proxy {

class TrojanAdapter final : public koru_common::OutboundAdapter {
 public:
  // Fails with "TrojanAdapter: failed to build TlsLayer — check SNI/cert config"
  // when the TLS layer cannot be made. `extra_roots` (DER) are trusted
  // besides the system's roots.
  static koru_common::Result<std::shared_ptr<TrojanAdapter>, std::string> create(
      std::string name, std::string server, std::uint16_t port, std::string_view password, std::string sni,
      bool skip_cert_verify, bool udp, koru_common::TcpDialerPtr dialer,
      std::vector<std::vector<std::uint8_t>> extra_roots = {});

  std::string_view name() const noexcept override { return name_; }
  koru_common::AdapterType adapter_type() const noexcept override { return koru_common::AdapterType::Trojan; }
  std::string detail_text() const override { return address_; }
  bool support_udp() const override { return udp_; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_over(
      koru_common::ProxyStreamPtr stream, const koru_common::Metadata& metadata) override;
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }
  std::optional<std::string> tls_server_name() const override { return tls_->server_name(); }

  const std::string& password_hash() const noexcept { return hash_; }

  // The TLS handshake over `stream`, then the header in its own write.
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> handshake(
      koru_common::ProxyStreamPtr stream, const koru_common::Metadata& metadata, std::uint8_t command) const;

 private:
  TrojanAdapter() = default;
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect(
      const koru_common::Metadata& metadata, std::uint8_t command) const;

  std::string name_;
  std::string server_;
  std::string address_;
  std::string hash_;
  std::shared_ptr<const koru_transport::tls::TlsLayer> tls_;
  koru_common::TcpDialerPtr dialer_;
  std::shared_ptr<koru_common::AdapterHealth> health_;
  std::uint16_t port_ = 0;
  bool udp_ = false;
};

namespace trojan {

constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kUdpAssociate = 3;

// Lowercase hex SHA-224 of the password's bytes (56 characters).
std::string password_hash(std::string_view password);

// The request header for the metadata's destination: a non-empty host as a
// domain name, else the destination IP, else 0.0.0.0.
koru_common::Result<std::vector<std::uint8_t>, koru_common::ProxyError> write_request_header(
    std::string_view hash, std::uint8_t command, const koru_common::Metadata& metadata);

// The packet connection of a UDP associate over an established Trojan stream.
// `fixed_target` names every datagram's destination when the association was
// asked for by host name.
koru_common::PacketConnPtr make_packet_conn(koru_common::ProxyStreamPtr stream,
                                            std::optional<std::pair<std::string, std::uint16_t>> fixed_target);

}  // namespace trojan
}  // namespace koru_proxy
