#pragma once
// The "ss" outbound. TCP: the server connection (straight, through the
// simple-obfs disguise, the shadow-tls, restls or JLS disguises, the
// v2ray-plugin, gost-plugin or ech-tls-tunnel WebSocket transports, a stream
// of a pooled kcptun session, or through an external SIP003 plugin process
// on loopback), the Shadowsocks client stream on top, and
// SsClientStream deciding when the request header leaves. UDP: a socket of
// its own connected to the server, the packet connection of a
// `dialer-proxy` front, carrying one sealed datagram per payload, or UDP over
// one kcptun stream.

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include <koru_common/adapter.hpp>
#include <koru_common/tcp_dialer.hpp>
#include "shadowsocks/plugins/ech_tls_tunnel.hpp"
#include "shadowsocks/plugins/gost.hpp"
#include "shadowsocks/plugins/kcptun.hpp"
#include "shadowsocks/protocol.hpp"
#include <koru_proxy/sip003.hpp>
#include "shadowsocks/plugins/v2ray.hpp"
#include <koru_transport/jls.hpp>
#include <koru_transport/restls.hpp>
#include <koru_transport/tls/tls_layer.hpp>
#include "socks_addr.hpp"

namespace koru_proxy {

// The plugin of a node, from its "plugin" and "plugin-opts" keys.
struct ShadowsocksPlugin {
  enum class Kind : std::uint8_t {
    None,
    External,
    Obfs,
    V2ray,
    Gost,
    ShadowTls,
    Restls,
    Jls,
    Kcptun,
    EchTlsTunnel
  };
  enum class ObfsMode : std::uint8_t { Http, Tls };
  Kind kind = Kind::None;
  ObfsMode obfs_mode = ObfsMode::Http;
  std::string obfs_host;
  // The external SIP003 plugin (started on the first dial).
  std::shared_ptr<sip003::PluginProcess> process;
  // The TLS disguises: shadow-tls (version, password, strict mode and the
  // cover handshake's layer), restls and JLS settings.
  struct ShadowTls {
    int version = 0;
    std::vector<std::uint8_t> password;
    bool strict_mode = false;
    std::shared_ptr<const koru_transport::tls::TlsLayer> layer;
  };
  std::shared_ptr<const ShadowTls> shadow_tls;
  std::shared_ptr<const koru_transport::restls::Settings> restls;
  std::shared_ptr<const koru_transport::jls::JlsConfig> jls;
  // The WebSocket plugins and kcptun's session pool.
  std::shared_ptr<const v2ray_plugin::V2rayPlugin> v2ray;
  struct Gost {
    gost_plugin::GostPluginOptions options;
    // Present with "tls": the layer of each new connection, reloaded when
    // the client certificate or key files change.
    std::shared_ptr<gost_plugin::GostTlsSource> tls;
  };
  std::shared_ptr<const Gost> gost;
  std::shared_ptr<kcptun_plugin::KcptunPlugin> kcptun;
  std::shared_ptr<const ech_tls_tunnel::EchTlsTunnel> ech_tls_tunnel;

  // "shadow-tls", "restls", "jls" and the like for messages.
  std::string_view label() const noexcept;

  // True for the plugin names built into the core.
  static bool from_name(std::string_view name) noexcept;
  // The plugin of an entry; the error names what this build cannot run.
  // kcptun's sessions bind their UDP sockets through `dialer` (none: the
  // plain dialer); `node` names the entry in the option readers' warnings;
  // `mode` is what an external plugin carries.
  static koru_common::Result<ShadowsocksPlugin, std::string> parse(
      const std::optional<std::string>& name, const std::optional<std::string>& options, std::string_view server,
      std::uint16_t port, koru_common::DialerPtr dialer = nullptr, std::string_view node = {},
      sip003::Mode mode = sip003::Mode::TcpOnly);

  // An external plugin that carries the node's TCP, or its datagrams.
  bool external_tcp() const noexcept { return process && process->carries_tcp(); }
  bool external_udp() const noexcept { return process && process->carries_udp(); }
};

// Decides when the request header leaves: with the first payload (at most
// 8192 bytes of it), alone when the first write is empty or the method is
// "none", alone after a silence when the client reads before it writes, and
// never when the connection is shut down before its first write. Readable as
// the client stream is; waiting for that counts as reading for the silence.
class SsClientStream final : public koru_common::ProxyStream, public koru_common::StreamReadiness {
 public:
  static constexpr std::size_t kFirstWriteLimit = 8192;
  static constexpr std::chrono::milliseconds kSilence{200};

  // The silence runs on `time` (nullptr: the steady clock).
  SsClientStream(std::unique_ptr<shadowsocks::ClientStream> library, bool header_may_ride,
                 asio::any_io_executor executor, std::chrono::milliseconds silence = kSilence,
                 std::shared_ptr<koru_common::time::TimeSource> time = nullptr);
  ~SsClientStream() override;

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;
  bool waits_readable() const noexcept override;
  bool readable_now() const noexcept override;
  asio::awaitable<void> wait_readable() override;
  void async_wait_readable(const asio::any_io_executor& ex, asio::cancellation_slot slot,
                           std::function<void(const asio::error_code&)> done) override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

class ShadowsocksAdapter final : public koru_common::OutboundAdapter,
                                 public std::enable_shared_from_this<ShadowsocksAdapter> {
 public:
  ShadowsocksAdapter(std::string name, std::string server, std::uint16_t port, shadowsocks::ServerConfig config,
                     ShadowsocksPlugin plugin, bool udp, koru_common::TcpDialerPtr dialer);

  std::string_view name() const noexcept override { return name_; }
  koru_common::AdapterType adapter_type() const noexcept override {
    return koru_common::AdapterType::Shadowsocks;
  }
  std::string detail_text() const override { return server_; }
  bool support_udp() const override;
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_over(
      koru_common::ProxyStreamPtr stream, const koru_common::Metadata& metadata) override;
  bool udp_fail_closed(bool requested) const override;
  // Drops kcptun's pooled sessions.
  void reset() override;
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }

  // The request target of a connection: the host as a domain name (at most
  // 255 bytes), else the destination IP. Neither: NotSupported
  // "ss: connection has no destination".
  static koru_common::Result<socks_addr::Target, koru_common::ProxyError> target_address(
      const koru_common::Metadata& metadata);

  // The server connection with the plugin's transport and the client stream.
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_stream(
      socks_addr::Target target, bool lookup_exempt) const;

  // The pause between two tries to reach a plugin process that has just
  // started (about two seconds in all).
  static constexpr std::chrono::milliseconds kPluginStartPause{20};

 private:
  // The clock of the header's silence and the plugin pauses: the
  // configuration's (the steady clock when it has none).
  koru_common::time::TimeSource& clock() const {
    return config_.time ? *config_.time : *koru_common::time::steady_time_source();
  }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> finish(
      koru_common::ProxyStreamPtr stream, socks_addr::Target target) const;
  asio::awaitable<koru_common::IoResult<koru_common::ProxyStreamPtr>> connect_plugin() const;
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_disguised(
      socks_addr::Target target, bool lookup_exempt) const;
  koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError> wrap_obfs(
      koru_common::ProxyStreamPtr stream) const;
  // The v2ray-plugin, gost-plugin, ech-tls-tunnel and kcptun transports: the
  // stream the Shadowsocks client stream goes over.
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>>
  connect_websocket_or_kcp(bool lookup_exempt) const;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_kcptun_udp(
      const koru_common::Metadata& metadata) const;

  std::string name_;
  std::string server_;
  shadowsocks::ServerConfig config_;
  ShadowsocksPlugin plugin_;
  koru_common::TcpDialerPtr dialer_;
  std::shared_ptr<koru_common::AdapterHealth> health_;
  // Whether a UDP-over-kcptun association already warned that the server
  // ended it unanswered.
  std::shared_ptr<std::atomic<bool>> uot_warned_ = std::make_shared<std::atomic<bool>>(false);
  std::uint16_t port_;
  bool udp_;
};

}  // namespace koru_proxy
