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

// One mux.cool sub-connection over the WebSocket stream, with no session
// task: stream 1, towards 127.0.0.1 port 0 (the server forwards it to its
// own upstream). Its first write sends New with the data, later ones Keep
// frames of at most 8192 bytes; shutdown sends End (nothing when nothing
// was ever written), flushes, and leaves the connection open while the
// server's data still comes. Reads take the data of stream 1's Keep frames
// and end at its End.
class MuxCoolStream final : public koru_common::ProxyStream {
 public:
  explicit MuxCoolStream(koru_common::ProxyStreamPtr inner) : inner_(std::move(inner)) {}

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override { return inner_->flush(); }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;

 private:
  asio::awaitable<koru_common::IoResult<void>> write_out();
  asio::awaitable<koru_common::IoResult<std::size_t>> read_frames(std::span<std::uint8_t> buf);

  koru_common::ProxyStreamPtr inner_;
  std::vector<std::uint8_t> out_;  // frames not yet written
  // 0 nothing sent, 1 streaming, 2 End queued, 3 End flushed, 4 closing
  int state_ = 0;
  std::size_t pending_ = 0;  // data bytes of the current frame still unread
  bool read_ended_ = false;
  bool read_failed_ = false;
};

asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> mux_cool_stream(
    koru_common::ProxyStreamPtr stream);

}  // namespace koru_proxy::v2ray_plugin
