#pragma once
// The "anytls" outbound: every TCP connection is one stream on a pooled
// AnyTLS session; a relay hop gets a private session over the previous hop
// that goes with its stream; UDP is UDP-over-TCP version 2 inside a stream.

#include <memory>
#include <optional>
#include <string>

#include <koru_common/adapter.hpp>
#include <koru_common/tcp_dialer.hpp>
#include <koru_proxy/anytls.hpp>
#include <koru_transport/tls/tls_layer.hpp>

#include "anytls/client.hpp"

namespace koru_proxy {

class AnyTlsAdapter final : public koru_common::OutboundAdapter {
 public:
  // `dialer` reaches the server (a plain TCP dialer when null); `extra_roots`
  // (DER) are trusted besides the system's roots.
  static koru_common::Result<std::shared_ptr<AnyTlsAdapter>, std::string> create(
      std::string name, const AnyTlsOptions& options, koru_common::TcpDialerPtr dialer,
      anytls::ClientConfig config = {}, std::vector<std::vector<std::uint8_t>> extra_roots = {});

  std::string_view name() const noexcept override { return name_; }
  koru_common::AdapterType adapter_type() const noexcept override { return koru_common::AdapterType::AnyTLS; }
  std::string detail_text() const override { return address_; }
  bool support_udp() const override { return udp_; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_over(
      koru_common::ProxyStreamPtr stream, const koru_common::Metadata& metadata) override;
  void reset() override { client_->reset(); }
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }
  std::optional<std::string> tls_server_name() const override { return tls_->server_name(); }

  anytls::Client& client() noexcept { return *client_; }

 private:
  AnyTlsAdapter() = default;

  std::string name_;
  std::string address_;
  std::shared_ptr<const koru_transport::tls::TlsLayer> tls_;
  std::shared_ptr<anytls::Client> client_;
  std::shared_ptr<koru_common::AdapterHealth> health_;
  bool udp_ = false;
};

namespace anytls {

// The host text a connection's metadata names: its host, else its IP.
std::optional<std::string> destination_host(const koru_common::Metadata& m);

// The UDP-over-TCP version 2 request for the metadata's destination.
std::vector<std::uint8_t> udp_request(const koru_common::Metadata& m);

inline constexpr std::string_view kUdpMarkerHost = "sp.v2.udp-over-tcp.arpa";

}  // namespace anytls
}  // namespace koru_proxy
