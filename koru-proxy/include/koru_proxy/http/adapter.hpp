#pragma once
// The "http" outbound: one CONNECT request to an upstream HTTP proxy,
// optionally over TLS and with Basic proxy authorization; once the proxy
// answers 2xx the raw stream is the connection. UDP is refused.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <koru_common/adapter.hpp>
#include <koru_common/tcp_dialer.hpp>
#include <koru_transport/tls/tls_layer.hpp>

namespace koru_proxy {

class HttpAdapter final : public koru_common::OutboundAdapter {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  using Credentials = std::pair<std::string, std::string>;

  // With `tls` the TLS layer uses the server text as SNI and checks the
  // certificate unless `skip_cert_verify`.
  HttpAdapter(std::string name, std::string server, std::uint16_t port, std::optional<Credentials> credentials,
              bool tls, bool skip_cert_verify, Headers extra_headers, koru_common::TcpDialerPtr dialer);

  std::string_view name() const noexcept override { return name_; }
  koru_common::AdapterType adapter_type() const noexcept override { return koru_common::AdapterType::Http; }
  std::string detail_text() const override { return address_; }
  bool support_udp() const override { return false; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_over(
      koru_common::ProxyStreamPtr stream, const koru_common::Metadata& metadata) override;
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }
  std::optional<std::string> tls_server_name() const override;

  // The request bytes for a target text ("host:port", "[v6]:port", ":port").
  koru_common::Result<std::string, koru_common::ProxyError> build_connect_request(std::string_view target) const;
  // Writes the request and consumes exactly the response head.
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>>
  http_connect_handshake(koru_common::ProxyStreamPtr stream, std::string_view target) const;

 private:
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> wrap_tls(
      koru_common::ProxyStreamPtr stream) const;

  Headers extra_headers_;
  std::optional<Credentials> credentials_;
  std::shared_ptr<const koru_transport::tls::TlsLayer> tls_;
  std::string name_;
  std::string server_;
  std::string address_;
  koru_common::TcpDialerPtr dialer_;
  std::shared_ptr<koru_common::AdapterHealth> health_;
  std::uint16_t port_;
};

namespace http_adapter {

// One line of the response head, CR LF included, read one byte at a time so
// nothing after the line is taken from the stream. Errors: "early eof"
// (unexpected end of file), "http proxy: response header line too long (> 8 KiB)".
asio::awaitable<koru_common::Result<std::string, koru_common::ProxyError>> read_crlf_line(
    koru_common::ProxyStream& stream);

// The status code of a status line without its CR LF.
koru_common::Result<std::uint16_t, koru_common::ProxyError> parse_status_line(std::string_view line);

}  // namespace http_adapter
}  // namespace koru_proxy
