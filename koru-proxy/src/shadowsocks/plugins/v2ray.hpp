#pragma once
// The v2ray-plugin transport of the Shadowsocks outbound: a WebSocket
// connection, inside TLS when the options ask for it, optionally under the
// mux.cool multiplexer.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include <koru_common/proxy_error.hpp>
#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>
#include <koru_transport/tls/tls_layer.hpp>
#include <koru_transport/ws.hpp>

namespace koru_proxy::v2ray_plugin {

inline constexpr std::size_t kMaxHeaders = 32;

struct V2rayPluginOptions {
  std::string mode = "websocket";
  std::string host;
  std::string path = "/";
  bool tls = false;
  bool mux = true;
  bool skip_cert_verify = false;
  std::map<std::string, std::string> headers;
};

// Reads the option text; refusals name the option.
koru_common::Result<V2rayPluginOptions, std::string> parse_opts(std::string_view text);

// The immutable state shared by an outbound's connections.
struct V2rayPlugin {
  static koru_common::Result<std::shared_ptr<const V2rayPlugin>, std::string> create(
      V2rayPluginOptions options, std::string server, std::uint16_t port);
  V2rayPluginOptions options;
  std::string server;
  std::uint16_t port = 0;
  std::string effective_host;
  std::shared_ptr<koru_transport::tls::TlsLayer> tls;  // present with "tls"
  std::shared_ptr<koru_transport::WsLayer> ws;
};

// TLS (when configured), the WebSocket upgrade, then mux.cool when "mux".
asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> wrap(
    const V2rayPlugin& plugin, koru_common::ProxyStreamPtr stream);

// One mux.cool sub-connection over the WebSocket stream, opened towards
// host:port (the server forwards it to its own upstream).
asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> mux_cool_stream(
    koru_common::ProxyStreamPtr stream, std::string host, std::uint16_t port);

}  // namespace koru_proxy::v2ray_plugin
