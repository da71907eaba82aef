/*
 * Turns the plugin's option text into layers and puts them on a dialed stream. parse_opts() gives
 * the options, V2rayPlugin::create() builds the TLS and WebSocket layers from them once, and
 * wrap() applies these to a connection in the order TLS, WebSocket, mux.cool. MuxCoolStream queues
 * frames in out_ and tracks its write side in state_, while its read side steps through the
 * server's frames with pending_. Both sides meet in shutdown(): once data was sent, it closes the
 * connection only after reading has ended or failed.
 */
#include "shadowsocks/plugins/v2ray.hpp"

#include <fmt/format.h>

#include <koru_common/log.hpp>

#include "mux/muxcool/frame.hpp"
#include "shadowsocks/plugins/plugin_util.hpp"

namespace koru_proxy::v2ray_plugin {

using koru_common::fail;
using koru_common::ProxyError;
using koru_common::Result;

namespace {

constexpr std::string_view kTarget = "koru_proxy::v2ray_plugin";

// None for a word it does not know, so that each caller picks its own fallback.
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
      // A bare "tls" arrives as "true"; an unreadable value also turns TLS on, while for
      // skip-cert-verify it leaves the verification on.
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
      auto header = plugin_util::header_item(value);
      if (!header) {
        koru_common::log::warn(kTarget, fmt::format("v2ray-plugin: malformed header entry '{}'", value));
        continue;
      }
      // The count is checked before the insertion, so at 32 names even a repeated one is refused;
      // below that a repeated name replaces its value.
      if (o.headers.size() >= kMaxHeaders)
        return fail(fmt::format("v2ray-plugin: more than {} header= entries", kMaxHeaders));
      o.headers[header->first] = std::move(header->second);
    } else {
      koru_common::log::warn(kTarget, fmt::format("v2ray-plugin: ignoring unknown opt '{}'", key));
    }
  }
  // Runs after the loop because a later mode item replaces an earlier one; it also rewrites "ws"
  // in o.mode.
  if (auto error = plugin_util::websocket_mode_error(o.mode, "v2ray-plugin")) return fail(std::move(*error));
  return o;
}

Result<std::shared_ptr<const V2rayPlugin>, std::string> V2rayPlugin::create(V2rayPluginOptions options,
                                                                            std::string server,
                                                                            std::uint16_t port) {
  auto p = std::make_shared<V2rayPlugin>();
  // One name serves as SNI and as Host header: the host option, else the server's address. Both
  // arguments are still read from here on, so they are moved into the plugin only at the end.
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
  if (plugin.options.mux) co_return co_await mux_cool_stream(std::move(*s));
  co_return std::move(*s);
}

namespace {

namespace mc = mux::muxcool;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

// The first frame: New for session 1 towards 127.0.0.1 port 0, TCP, with
// the data option (the server forwards to its own upstream whatever the
// frame names).
constexpr std::array<std::uint8_t, 14> kNewHeader = {0x00, 0x0c, 0x00, 0x01, 0x01, 0x01, 0x01,
                                                     0x00, 0x00, 0x01, 0x7f, 0x00, 0x00, 0x01};
// Followed, like kNewHeader, by the two length bytes and the data that write() appends.
constexpr std::array<std::uint8_t, 6> kKeepHeader = {0x00, 0x04, 0x00, 0x01, 0x02, 0x01};

}  // namespace

asio::awaitable<IoResult<void>> MuxCoolStream::write_out() {
  while (!out_.empty()) {
    // The inner stream may take less than asked. What it took is erased at once, so after an error
    // out_ holds just the unsent rest and a later call resumes there.
    auto w = co_await inner_->write(out_);
    if (!w) co_return fail(std::move(w.error()));
    // Zero bytes taken would otherwise loop here forever.
    if (*w == 0) co_return fail(IoError::from_kind(IoErrorKind::WriteZero));
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(*w));
  }
  co_return IoResult<void>{};
}

// Takes at most one frame's worth and returns that count; the caller passes the rest again.
asio::awaitable<IoResult<std::size_t>> MuxCoolStream::write(std::span<const std::uint8_t> data) {
  if (state_ >= 2) co_return fail(IoError(IoErrorKind::BrokenPipe, "mux.cool: write after shutdown"));
  if (auto r = co_await write_out(); !r) co_return fail(std::move(r.error()));
  if (data.empty()) co_return std::size_t{0};
  const std::size_t n = std::min(data.size(), mc::kMaxPayload);
  if (state_ == 0) {
    out_.insert(out_.end(), kNewHeader.begin(), kNewHeader.end());
  } else {
    out_.insert(out_.end(), kKeepHeader.begin(), kKeepHeader.end());
  }
  // The length is big-endian: 300 bytes give 0x01 0x2c.
  out_.push_back(static_cast<std::uint8_t>(n >> 8));
  out_.push_back(static_cast<std::uint8_t>(n));
  out_.insert(out_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  // Set before the write, as the frame is already queued: after a failed write a retry must not
  // queue a second New.
  state_ = 1;
  if (auto r = co_await write_out(); !r) co_return fail(std::move(r.error()));
  co_return n;
}

// Runs as far as it can and keeps its place in state_, so a call after an error or after the early
// return of state 3 goes on there instead of sending End twice.
asio::awaitable<IoResult<void>> MuxCoolStream::shutdown() {
  for (;;) {
    switch (state_) {
      case 0:
        state_ = 4;  // nothing was ever sent: no End either
        break;
      case 1: {
        if (auto r = co_await write_out(); !r) co_return r;
        const auto end = mc::end_frame(1);
        out_.insert(out_.end(), end.begin(), end.end());
        state_ = 2;
        break;
      }
      case 2:
        if (auto r = co_await write_out(); !r) co_return r;
        if (auto r = co_await inner_->flush(); !r) co_return r;
        state_ = 3;
        break;
      case 3:
        // The server's remaining data still comes on this connection.
        if (!read_ended_ && !read_failed_) co_return IoResult<void>{};
        state_ = 4;
        break;
      default:
        co_return co_await inner_->shutdown();
    }
  }
}

// The failure is remembered because shutdown() would otherwise keep the connection open for data
// that can no longer be read.
asio::awaitable<IoResult<std::size_t>> MuxCoolStream::read(std::span<std::uint8_t> buf) {
  auto r = co_await read_frames(buf);
  if (!r) read_failed_ = true;
  co_return r;
}

asio::awaitable<IoResult<std::size_t>> MuxCoolStream::read_frames(std::span<std::uint8_t> buf) {
  while (pending_ == 0) {
    if (read_ended_ || buf.empty()) co_return std::size_t{0};
    std::array<std::uint8_t, 2> len{};
    // One byte alone tells a close between two frames (a normal end) from one inside a frame,
    // which is an error.
    auto r = co_await inner_->read(std::span(len).first(1));
    if (!r) co_return fail(std::move(r.error()));
    if (*r == 0) {
      read_ended_ = true;
      co_return std::size_t{0};
    }
    if (auto x = co_await koru_common::read_exact(*inner_, std::span(len).subspan(1)); !x) co_return fail(x.error());
    const std::size_t l = (len[0] << 8) | len[1];
    if (l > mc::kMaxMeta)
      co_return fail(IoError(IoErrorKind::InvalidData, fmt::format("mux.cool: meta length {} exceeds {}", l, mc::kMaxMeta)));
    std::vector<std::uint8_t> meta(l);
    if (auto x = co_await koru_common::read_exact(*inner_, meta); !x) co_return fail(x.error());
    auto parsed = mc::parse_meta(meta);
    if (!parsed) co_return fail(std::move(parsed.error()));
    std::size_t data = 0;
    // The data length is there only with the data option; a KeepAlive is taken as having none.
    if (parsed->status != mc::kKeepAlive && (parsed->option & mc::kOptionData)) {
      if (auto x = co_await koru_common::read_exact(*inner_, len); !x) co_return fail(x.error());
      data = (len[0] << 8) | len[1];
    }
    const bool ours = parsed->session_id == 1;
    if (ours && parsed->status == mc::kEnd) read_ended_ = true;
    // Data of other sessions, or of frames other than a Keep without the error option, is read and
    // dropped below, since the next frame starts right behind it.
    if (ours && parsed->status == mc::kKeep && !(parsed->option & mc::kOptionError)) {
      pending_ = data;
    } else if (data > 0) {
      std::vector<std::uint8_t> skip(data);
      if (auto x = co_await koru_common::read_exact(*inner_, skip); !x) co_return fail(x.error());
    }
  }
  // Bounded by pending_, so the read cannot run into the next frame's header.
  const std::size_t n = std::min(buf.size(), pending_);
  auto r = co_await inner_->read(buf.first(n));
  if (!r) co_return fail(r.error());
  if (*r == 0) co_return fail(IoError(IoErrorKind::UnexpectedEof, "mux.cool: early eof"));
  pending_ -= *r;
  co_return *r;
}

asio::awaitable<Result<koru_common::ProxyStreamPtr, ProxyError>> mux_cool_stream(koru_common::ProxyStreamPtr stream) {
  co_return koru_common::ProxyStreamPtr(std::make_unique<MuxCoolStream>(std::move(stream)));
}

}  // namespace koru_proxy::v2ray_plugin
