#include "shadowsocks/plugins/v2ray.hpp"

#include <fmt/format.h>

#include <koru_common/log.hpp>

#include "shadowsocks/plugins/plugin_util.hpp"

namespace koru_proxy::v2ray_plugin {

using koru_common::fail;
using koru_common::ProxyError;
using koru_common::Result;

namespace {

constexpr std::string_view kTarget = "koru_proxy::v2ray_plugin";

std::optional<bool> boolean(std::string_view v) {
  const auto l = plugin_util::split_opts(v).first;  // trimmed, lower case
  if (l == "true" || l == "yes" || l == "on" || l == "1") return true;
  if (l == "false" || l == "no" || l == "off" || l == "0") return false;
  return std::nullopt;
}

}  // namespace

Result<V2rayPluginOptions, std::string> parse_opts(std::string_view text) {
  V2rayPluginOptions o;
  for (const auto& [key, value] : plugin_util::split_items(text)) {
    if (key == "mode") {
      o.mode = value;
    } else if (key == "host") {
      o.host = value;
    } else if (key == "path") {
      o.path = value;
    } else if (key == "tls") {
      o.tls = boolean(value).value_or(true);
    } else if (key == "skip-cert-verify") {
      o.skip_cert_verify = boolean(value).value_or(false);
    } else if (key == "mux") {
      const auto word = plugin_util::split_opts(value).first;
      if (word == "true" || word == "yes" || word == "on" || word == "false" || word == "no" ||
          word == "off") {
        o.mux = word == "true" || word == "yes" || word == "on";
      } else {
        koru_common::log::warn(
            kTarget,
            fmt::format("v2ray-plugin: unrecognised mux value '{}', keeping the default (on)", value));
      }
    } else if (key == "header") {
      const auto colon = value.find(':');
      if (colon == std::string::npos || colon == 0) {
        koru_common::log::warn(kTarget, fmt::format("v2ray-plugin: malformed header entry '{}'", value));
        continue;
      }
      if (o.headers.size() >= kMaxHeaders)
        return fail(fmt::format("v2ray-plugin: more than {} header= entries", kMaxHeaders));
      // "Name:Value", both trimmed; the name keeps its case.
      const auto name = plugin_util::split_opts("x=" + value.substr(0, colon)).second;
      o.headers[name] = plugin_util::split_opts("x=" + value.substr(colon + 1)).second;
    } else {
      koru_common::log::warn(kTarget, fmt::format("v2ray-plugin: ignoring unknown opt '{}'", key));
    }
  }
  if (o.mode == "ws") o.mode = "websocket";
  if (o.mode != "websocket")
    return fail(fmt::format("v2ray-plugin: unsupported mode '{}' (only 'websocket' is supported)", o.mode));
  return o;
}

Result<std::shared_ptr<const V2rayPlugin>, std::string> V2rayPlugin::create(V2rayPluginOptions options,
                                                                            std::string server,
                                                                            std::uint16_t port) {
  auto p = std::make_shared<V2rayPlugin>();
  p->effective_host = options.host.empty() ? server : options.host;
  if (options.tls) {
    koru_transport::tls::TlsOptions t;
    t.sni = p->effective_host;
    t.skip_cert_verify = options.skip_cert_verify;
    auto layer = koru_transport::tls::TlsLayer::create(t);
    if (!layer) return fail(fmt::format("v2ray-plugin: {}", layer.error().message()));
    p->tls = std::move(*layer);
  }
  koru_transport::WsConfig ws;
  ws.path = options.path;
  ws.host_header = p->effective_host;
  for (const auto& [k, v] : options.headers) ws.extra_headers.emplace_back(k, v);
  auto layer = koru_transport::WsLayer::create(std::move(ws));
  if (!layer) return fail(fmt::format("v2ray-plugin: {}", layer.error().message()));
  p->ws = std::move(*layer);
  p->options = std::move(options);
  p->server = std::move(server);
  p->port = port;
  return std::shared_ptr<const V2rayPlugin>(std::move(p));
}

asio::awaitable<Result<koru_common::ProxyStreamPtr, ProxyError>> wrap(const V2rayPlugin& plugin,
                                                                      koru_common::ProxyStreamPtr stream) {
  KORU_LOG(
      Debug, kTarget,
      fmt::format("v2ray-plugin: dialing {}:{} tls={} host={} path={} mux={}", plugin.server, plugin.port,
                  plugin.options.tls, plugin.effective_host, plugin.options.path, plugin.options.mux));
  if (plugin.tls) {
    auto s = co_await plugin.tls->connect(std::move(stream));
    if (!s) co_return fail(s.error().into_proxy_error());
    stream = std::move(*s);
  }
  auto s = co_await plugin.ws->wrap(std::move(stream));
  if (!s) co_return fail(s.error().into_proxy_error());
  if (plugin.options.mux) co_return co_await mux_cool_stream(std::move(*s), plugin.server, plugin.port);
  co_return std::move(*s);
}

namespace {

// One mux.cool sub-connection (id 1) over the WebSocket stream: a New frame
// opens it towards the server's own address (the server forwards every
// sub-connection to its configured upstream), Keep frames carry the bytes
// both ways, End closes it.
class MuxCoolStream final : public koru_common::ProxyStream {
 public:
  static constexpr std::uint8_t kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4;
  MuxCoolStream(koru_common::ProxyStreamPtr inner, std::string host, std::uint16_t port)
      : inner_(std::move(inner)), host_(std::move(host)), port_(port) {}

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    while (pending_ == 0) {
      if (eof_ || buf.empty()) co_return std::size_t{0};
      std::array<std::uint8_t, 2> len{};
      auto r = co_await inner_->read(std::span(len).first(1));
      if (!r) co_return fail(r.error());
      if (*r == 0) {
        eof_ = true;
        co_return std::size_t{0};
      }
      if (auto x = co_await koru_common::read_exact(*inner_, std::span(len).subspan(1)); !x)
        co_return fail(x.error());
      std::vector<std::uint8_t> meta((len[0] << 8) | len[1]);
      if (meta.size() < 4)
        co_return fail(
            koru_common::IoError(koru_common::IoErrorKind::InvalidData, "mux.cool: short frame metadata"));
      if (auto x = co_await koru_common::read_exact(*inner_, meta); !x) co_return fail(x.error());
      const std::uint16_t id = static_cast<std::uint16_t>((meta[0] << 8) | meta[1]);
      const std::uint8_t status = meta[2];
      std::size_t data = 0;
      if (meta[3] & 0x01) {
        if (auto x = co_await koru_common::read_exact(*inner_, len); !x) co_return fail(x.error());
        data = (len[0] << 8) | len[1];
      }
      if (status == kEnd && id == 1) eof_ = true;
      if (status == kKeep && id == 1) {
        pending_ = data;
      } else if (data > 0) {
        std::vector<std::uint8_t> skip(data);
        if (auto x = co_await koru_common::read_exact(*inner_, skip); !x) co_return fail(x.error());
      }
    }
    const std::size_t n = std::min(buf.size(), pending_);
    auto r = co_await inner_->read(buf.first(n));
    if (!r) co_return fail(r.error());
    if (*r == 0)
      co_return fail(koru_common::IoError(koru_common::IoErrorKind::UnexpectedEof, "mux.cool: early eof"));
    pending_ -= *r;
    co_return *r;
  }

  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    if (data.empty()) co_return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(data.size(), 8192);
    std::vector<std::uint8_t> frame;
    frame_head(frame, opened_ ? kKeep : kNew, true);
    opened_ = true;
    frame.push_back(static_cast<std::uint8_t>(n >> 8));
    frame.push_back(static_cast<std::uint8_t>(n));
    frame.insert(frame.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    if (auto r = co_await koru_common::write_all(*inner_, frame); !r) co_return fail(r.error());
    co_return n;
  }

  asio::awaitable<koru_common::IoResult<void>> flush() override { return inner_->flush(); }

  asio::awaitable<koru_common::IoResult<void>> shutdown() override {
    std::vector<std::uint8_t> frame;
    if (!opened_) {
      frame_head(frame, kNew, false);
      opened_ = true;
    }
    frame_head(frame, kEnd, false);
    if (auto r = co_await koru_common::write_all(*inner_, frame); !r) co_return r;
    co_return co_await inner_->flush();
  }

 private:
  void frame_head(std::vector<std::uint8_t>& out, std::uint8_t status, bool with_data) const {
    std::vector<std::uint8_t> meta = {0, 1, status, static_cast<std::uint8_t>(with_data ? 1 : 0)};
    if (status == kNew) {
      meta.push_back(0x01);  // TCP
      meta.push_back(static_cast<std::uint8_t>(port_ >> 8));
      meta.push_back(static_cast<std::uint8_t>(port_));
      asio::error_code ec;
      const auto ip = asio::ip::make_address(host_, ec);
      if (!ec && ip.is_v4()) {
        meta.push_back(0x01);
        const auto b = ip.to_v4().to_bytes();
        meta.insert(meta.end(), b.begin(), b.end());
      } else if (!ec) {
        meta.push_back(0x03);
        const auto b = ip.to_v6().to_bytes();
        meta.insert(meta.end(), b.begin(), b.end());
      } else {
        meta.push_back(0x02);
        meta.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(host_.size(), 255)));
        meta.insert(meta.end(), host_.begin(),
                    host_.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(host_.size(), 255)));
      }
    }
    out.push_back(static_cast<std::uint8_t>(meta.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(meta.size()));
    out.insert(out.end(), meta.begin(), meta.end());
  }

  koru_common::ProxyStreamPtr inner_;
  std::string host_;
  std::uint16_t port_;
  bool opened_ = false, eof_ = false;
  std::size_t pending_ = 0;
};

}  // namespace

asio::awaitable<Result<koru_common::ProxyStreamPtr, ProxyError>> mux_cool_stream(
    koru_common::ProxyStreamPtr stream, std::string host, std::uint16_t port) {
  co_return koru_common::ProxyStreamPtr(
      std::make_unique<MuxCoolStream>(std::move(stream), std::move(host), port));
}

}  // namespace koru_proxy::v2ray_plugin
