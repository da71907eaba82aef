#include "shadowsocks/plugins.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_transport/smux.hpp>
#include <koru_transport/tls/tls_layer.hpp>

#include "uot.hpp"

namespace koru_proxy {

using koru_common::fail;
using koru_common::Metadata;
using koru_common::PacketConnPtr;
using koru_common::ProxyError;
using koru_common::ProxyStreamPtr;
using koru_common::Result;

namespace {

constexpr std::string_view kTarget = "koru_proxy::shadowsocks_adapter";
constexpr std::string_view kGostTarget = "koru_proxy::gost_plugin";
constexpr std::string_view kGost = "gost-plugin";
// The destination by which UDP-over-TCP servers (version 1) know a stream
// that carries datagrams.
constexpr std::string_view kUotMagic = "sp.udp-over-tcp.arpa";

bool inline_pem(std::string_view value) { return value.find("-----BEGIN") != std::string_view::npos; }

Result<std::shared_ptr<gost_plugin::GostTlsSource>, std::string> gost_tls(
    const gost_plugin::GostPluginOptions& o, const std::string& server) {
  koru_transport::tls::TlsOptions base;
  base.sni = o.host.empty() ? server : o.host;
  base.skip_cert_verify = o.skip_cert_verify;
  if (o.name_cert_verify && !o.name_cert_verify->empty()) base.verify_name = o.name_cert_verify;
  std::optional<std::filesystem::path> cert_path, key_path;
  const bool cert_inline = o.certificate && inline_pem(*o.certificate);
  const bool key_inline = o.private_key && inline_pem(*o.private_key);
  if (cert_inline || key_inline) {
    // Inline PEM has nothing to watch: both halves must be given so.
    if (!(cert_inline && key_inline)) {
      return fail(
          fmt::format("{}: certificate and private-key must both be inline PEM or both be files", kGost));
    }
    base.client_cert = koru_transport::tls::ClientCert{*o.certificate, *o.private_key};
  } else {
    if (o.certificate) cert_path = std::filesystem::path(*o.certificate);
    if (o.private_key) key_path = std::filesystem::path(*o.private_key);
  }
  return gost_plugin::GostTlsSource::create(std::move(base), std::move(cert_path), std::move(key_path),
                                            koru_transport::tls::home_dir());
}

// The stream of the one smux stream opened on a session made for it; the
// session ends with that stream.
asio::awaitable<Result<ProxyStreamPtr, ProxyError>> gost_mux(ProxyStreamPtr carrier) {
  // The hold bounds of the multiplexing client's sessions: a paused reader
  // keeps up to 16 MiB unread before its stream is retired.
  koru_transport::smux::SessionConfig cfg = koru_transport::smux::SessionConfig::mux_client();
  cfg.max_frame_size = 32768;
  cfg.keep_alive = std::pair{std::chrono::milliseconds(10000), std::chrono::milliseconds(30000)};
  auto session =
      koru_transport::smux::Session::create(co_await asio::this_coro::executor, std::move(carrier), cfg);
  auto opening = koru_transport::smux::Session::open_stream(std::move(session));
  auto stream = co_await std::move(opening);
  if (!stream) co_return fail(ProxyError::io(std::move(stream.error())));
  co_return std::move(*stream);
}

}  // namespace

namespace shadowsocks_plugins {

bool is_transport_plugin(std::string_view name) noexcept {
  return name == "v2ray-plugin" || name == "gost-plugin" || name == "ech-tls-tunnel" || name == "kcptun";
}

Result<void, std::string> parse(ShadowsocksPlugin& plugin, std::string_view name, std::string_view options,
                                const std::string& server, std::uint16_t port, koru_common::DialerPtr dialer,
                                std::string_view node) {
  using Kind = ShadowsocksPlugin::Kind;
  if (name == "v2ray-plugin") {
    auto opts = v2ray_plugin::parse_opts(options);
    if (!opts) return fail(std::move(opts.error()));
    auto state = v2ray_plugin::V2rayPlugin::create(std::move(*opts), server, port);
    if (!state) return fail(std::move(state.error()));
    plugin.kind = Kind::V2ray;
    plugin.v2ray = std::move(*state);
    return {};
  }
  if (name == "gost-plugin") {
    auto opts = gost_plugin::parse_opts(options);
    if (!opts) return fail(std::move(opts.error()));
    auto gost = std::make_shared<ShadowsocksPlugin::Gost>();
    if (opts->tls) {
      auto tls = gost_tls(*opts, server);
      if (!tls) return fail(std::move(tls.error()));
      gost->tls = std::move(*tls);
    }
    gost->options = std::move(*opts);
    plugin.kind = Kind::Gost;
    plugin.gost = std::move(gost);
    return {};
  }
  if (name == "ech-tls-tunnel") {
    auto opts = ech_tls_tunnel::parse_opts(options);
    if (!opts) return fail(std::move(opts.error()));
    auto state = ech_tls_tunnel::EchTlsTunnel::create(std::move(*opts), server, port);
    if (!state) return fail(std::move(state.error()));
    plugin.kind = Kind::EchTlsTunnel;
    plugin.ech_tls_tunnel = std::move(*state);
    return {};
  }
  auto opts = kcptun_plugin::parse_opts(options, node);
  if (!opts) return fail(std::move(opts.error()));
  plugin.kind = Kind::Kcptun;
  plugin.kcptun = std::make_shared<kcptun_plugin::KcptunPlugin>(
      std::move(*opts), server, port, dialer ? std::move(dialer) : koru_common::make_plain_tcp_dialer());
  return {};
}

}  // namespace shadowsocks_plugins

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> ShadowsocksAdapter::connect_websocket_or_kcp(
    bool lookup_exempt) const {
  using Kind = ShadowsocksPlugin::Kind;
  // kcptun takes or builds a pooled session of its own: no server dial here.
  if (plugin_.kind == Kind::Kcptun) co_return co_await plugin_.kcptun->dial();
  if (plugin_.kind == Kind::Gost) {
    const auto& g = *plugin_.gost;
    KORU_LOG(Debug, kGostTarget,
             fmt::format("{}: dialing {}:{} tls={} host={} path={} mux={}", kGost, server_, port_,
                         g.options.tls, g.options.host, g.options.path, g.options.mux));
  }
  auto opened = co_await dialer_->connect_host(server_, port_, lookup_exempt);
  if (!opened) co_return fail(ProxyError::io(std::move(opened.error())));
  if (plugin_.kind == Kind::V2ray) co_return co_await v2ray_plugin::wrap(*plugin_.v2ray, std::move(*opened));
  if (plugin_.kind == Kind::EchTlsTunnel) {
    co_return co_await ech_tls_tunnel::wrap(*plugin_.ech_tls_tunnel, std::move(*opened));
  }
  const auto& g = *plugin_.gost;
  if (g.options.tls && !g.tls) {
    co_return fail(ProxyError::config(fmt::format("{}: tls=true but no TLS layer was built", kGost)));
  }
  std::shared_ptr<const koru_transport::tls::TlsLayer> layer;
  if (g.tls) layer = gost_plugin::current_tls_layer(*g.tls);
  auto ws = co_await gost_plugin::wrap(g.options, server_, std::move(layer), std::move(*opened));
  if (!ws || !g.options.mux) co_return ws;
  co_return co_await gost_mux(std::move(*ws));
}

asio::awaitable<Result<PacketConnPtr, ProxyError>> ShadowsocksAdapter::dial_kcptun_udp(
    const Metadata& metadata) const {
  const std::string_view host = metadata.host.view();
  if (metadata.network == koru_common::NetworkType::Udp && !metadata.destination_ip && !host.empty()) {
    co_return fail(
        ProxyError::not_supported(fmt::format("ss kcptun: cannot carry domain UDP target {}", host)));
  }
  koru_common::log::debug(kTarget, fmt::format("SS UDP over kcptun UoT connecting to {} via {}",
                                               koru_common::Destination::of(metadata).to_string(), name_));
  auto stream = co_await plugin_.kcptun->dial();
  if (!stream) co_return fail(std::move(stream.error()));
  auto library = std::make_unique<shadowsocks::ClientStream>(
      std::move(*stream), config_, socks_addr::Target::domain(std::string(kUotMagic), 0));
  // The first association that the server ends unanswered is worth a
  // warning; the rest of them say the same thing at debug level.
  auto silent_end = [warned = uot_warned_, node = name_] {
    const std::string text = fmt::format(
        "ss kcptun '{}': the server ended the UDP-over-TCP stream before any reply; UDP through this node "
        "is lost (the server behind kcptun must speak UDP over TCP)",
        node);
    if (!warned->exchange(true)) {
      koru_common::log::warn(kTarget, text);
    } else {
      koru_common::log::debug(kTarget, text);
    }
  };
  co_return PacketConnPtr(std::make_shared<uot::KcptunUotPacketConn>(std::move(library), std::move(silent_end)));
}

}  // namespace koru_proxy
