#include "shadowsocks/plugins/ech_tls_tunnel.hpp"

#include <fmt/format.h>

#include <koru_common/base64.hpp>
#include <koru_common/log.hpp>

#include "shadowsocks/plugins/plugin_util.hpp"

namespace koru_proxy::ech_tls_tunnel {

using koru_common::fail;
using koru_common::ProxyError;
using koru_common::Result;

namespace {
constexpr std::string_view kTarget = "koru_proxy::ech_tls_tunnel";
}

Result<EchTlsTunnelOptions, std::string> parse_opts(std::string_view text) {
  EchTlsTunnelOptions o;
  std::optional<std::string> mode, sni, path, ech;
  for (const auto& [key, value] : plugin_util::split_items(text)) {
    if (key == "mode") {
      mode = value;
    } else if (key == "sni") {
      sni = value;
    } else if (key == "path") {
      path = value;
    } else if (key == "ech_config") {
      ech = value;
    } else if (key == "skip-cert-verify") {
      o.skip_cert_verify = plugin_util::truthy(value);
    } else {
      koru_common::log::warn(kTarget, fmt::format("ech-tls-tunnel: ignoring unknown opt '{}'", key));
    }
  }
  if (!mode) return fail(std::string("ech-tls-tunnel: missing required 'mode' opt"));
  if (*mode != "client")
    return fail(fmt::format("ech-tls-tunnel: unsupported mode '{}' — only 'client' is implemented", *mode));
  if (!sni) return fail(std::string("ech-tls-tunnel: missing 'sni' opt"));
  if (!path) return fail(std::string("ech-tls-tunnel: missing 'path' opt"));
  if (!path->starts_with('/'))
    return fail(fmt::format("ech-tls-tunnel: 'path' must start with '/' (got '{}')", *path));
  if (!ech) return fail(std::string("ech-tls-tunnel: missing 'ech_config' opt"));
  auto bytes = koru_common::base64::decode_standard(*ech);
  if (!bytes) return fail("ech-tls-tunnel: 'ech_config' not valid base64: " + bytes.error());
  if (bytes->empty()) return fail(std::string("ech-tls-tunnel: 'ech_config' decoded to zero bytes"));
  o.sni = std::move(*sni);
  o.path = std::move(*path);
  o.ech_config = std::move(*bytes);
  return o;
}

Result<std::shared_ptr<const EchTlsTunnel>, std::string> EchTlsTunnel::create(EchTlsTunnelOptions options,
                                                                              std::string server,
                                                                              std::uint16_t port) {
  auto p = std::make_shared<EchTlsTunnel>();
  koru_transport::tls::TlsOptions t;
  t.sni = options.sni;
  t.skip_cert_verify = options.skip_cert_verify;
  t.ech_config_list = options.ech_config;
  auto tls = koru_transport::tls::TlsLayer::create(t);
  if (!tls) return fail(fmt::format("ech-tls-tunnel: {}", tls.error().message()));
  koru_transport::WsConfig ws;
  ws.path = options.path;
  ws.host_header = options.sni;
  auto layer = koru_transport::WsLayer::create(std::move(ws));
  if (!layer) return fail(fmt::format("ech-tls-tunnel: {}", layer.error().message()));
  p->tls = std::move(*tls);
  p->ws = std::move(*layer);
  p->options = std::move(options);
  p->server = std::move(server);
  p->port = port;
  return std::shared_ptr<const EchTlsTunnel>(std::move(p));
}

asio::awaitable<Result<koru_common::ProxyStreamPtr, ProxyError>> wrap(const EchTlsTunnel& plugin,
                                                                      koru_common::ProxyStreamPtr stream) {
  KORU_LOG(
      Debug, kTarget,
      fmt::format("ech-tls-tunnel: dialing {}:{} sni={} path={} ech_config_len={}", plugin.server,
                  plugin.port, plugin.options.sni, plugin.options.path, plugin.options.ech_config.size()));
  auto s = co_await plugin.tls->connect(std::move(stream));
  if (!s) co_return fail(s.error().into_proxy_error());
  auto w = co_await plugin.ws->wrap(std::move(*s));
  if (!w) co_return fail(w.error().into_proxy_error());
  co_return std::move(*w);
}

}  // namespace koru_proxy::ech_tls_tunnel
