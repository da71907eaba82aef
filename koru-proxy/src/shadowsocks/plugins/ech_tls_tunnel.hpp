#pragma once
// The ech-tls-tunnel transport of the Shadowsocks outbound: TLS offering
// Encrypted Client Hello from a configured ECHConfigList, then WebSocket
// with the SNI as its Host header.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/proxy_error.hpp>
#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>
#include <koru_transport/tls/tls_layer.hpp>
#include <koru_transport/ws.hpp>

namespace koru_proxy::ech_tls_tunnel {

struct EchTlsTunnelOptions {
  std::string sni;
  std::string path;
  std::vector<std::uint8_t> ech_config;
  bool skip_cert_verify = false;
};

koru_common::Result<EchTlsTunnelOptions, std::string> parse_opts(std::string_view text);

struct EchTlsTunnel {
  static koru_common::Result<std::shared_ptr<const EchTlsTunnel>, std::string> create(
      EchTlsTunnelOptions options, std::string server, std::uint16_t port);
  EchTlsTunnelOptions options;
  std::string server;
  std::uint16_t port = 0;
  std::shared_ptr<koru_transport::tls::TlsLayer> tls;
  std::shared_ptr<koru_transport::WsLayer> ws;
};

asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> wrap(
    const EchTlsTunnel& plugin, koru_common::ProxyStreamPtr stream);

}  // namespace koru_proxy::ech_tls_tunnel
