#include "shadowsocks/plugins/kcptun.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <openssl/rand.h>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/net.hpp>
#include <koru_common/socket_protect.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_transport/stream_inbox.hpp>
#include <koru_transport/kcptun/conn.hpp>
#include <koru_transport/snappy_stream.hpp>

#include "shadowsocks/plugins/plugin_util.hpp"

namespace koru_proxy {

namespace plugin_util {

namespace {

using koru_common::unicode_text::trim_ascii;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::pair<std::string, std::string> split_opts(std::string_view item) {
  const auto eq = item.find('=');
  if (eq == std::string_view::npos) return {lower(trim_ascii(item)), "true"};
  return {lower(trim_ascii(item.substr(0, eq))), std::string(trim_ascii(item.substr(eq + 1)))};
}

std::vector<std::pair<std::string, std::string>> split_items(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    const auto semi = text.find(';');
    const auto item = trim_ascii(text.substr(0, semi));
    if (!item.empty()) out.push_back(split_opts(item));
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  return out;
}

bool truthy(std::string_view value) {
  const auto l = split_opts(value).first;  // trimmed, lower case
  return l == "true" || l == "1" || l == "yes" || l == "on";
}

std::optional<std::pair<std::string, std::string>> header_item(std::string_view value) {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return std::pair{split_opts(fmt::format("x={}", value.substr(0, colon))).second,
                   split_opts(fmt::format("x={}", value.substr(colon + 1))).second};
}

std::optional<std::string> websocket_mode_error(std::string& mode, std::string_view plugin) {
  if (mode == "ws") mode = "websocket";
  if (mode == "websocket") return std::nullopt;
  return fmt::format("{}: unsupported mode '{}' (only 'websocket' is supported)", plugin, mode);
}

}  // namespace plugin_util

namespace kcptun_plugin {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::ProxyError;
using koru_common::Result;
using plugin_util::truthy;

namespace {

constexpr std::string_view kTarget = "koru_proxy::kcptun_plugin";

template <class T>
void number(std::string_view key, std::string_view value, T& field, T fallback) {
  T v{};
  const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (ec != std::errc{} || p != value.data() + value.size()) {
    koru_common::log::warn(kTarget, fmt::format("kcptun: ignoring bad value '{}' for '{}'", value, key));
    return;
  }
  field = v == T{} ? fallback : v;
}

bool known_crypt(std::string_view c) {
  for (std::string_view k : {"aes", "aes-128", "aes-192", "aes-128-gcm", "salsa20", "blowfish", "twofish",
                             "cast5", "3des", "tea", "xtea", "xor", "none", "null"})
    if (c == k) return true;
  return false;
}

}  // namespace

Result<KcptunOptions, std::string> parse_opts(std::string_view text, std::string_view node) {
  KcptunOptions o;
  const KcptunOptions d;
  std::optional<std::int32_t> nodelay, interval, resend, nc;
  auto signed_value = [&](std::string_view key, std::string_view value, std::optional<std::int32_t>& out) {
    std::int32_t v = 0;
    const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc{} || p != value.data() + value.size()) {
      koru_common::log::warn(kTarget, fmt::format("kcptun: ignoring bad value '{}' for '{}'", value, key));
      return;
    }
    out = v;
  };
  bool key_set = false;
  for (const auto& [key, value] : plugin_util::split_items(text)) {
    if (key == "key") {
      o.key = value;
      key_set = !value.empty();
    } else if (key == "crypt") {
      o.crypt = value;
    } else if (key == "mode") {
      o.mode = value;
    } else if (key == "datashard" || key == "ds") {
      std::size_t v = 0;
      const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec == std::errc{} && p == value.data() + value.size()) o.datashard = v;
    } else if (key == "parityshard" || key == "ps") {
      std::size_t v = 0;
      const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec == std::errc{} && p == value.data() + value.size()) o.parityshard = v;
    } else if (key == "mtu") {
      number(key, value, o.mtu, d.mtu);
    } else if (key == "sndwnd") {
      number(key, value, o.sndwnd, d.sndwnd);
    } else if (key == "rcvwnd") {
      number(key, value, o.rcvwnd, d.rcvwnd);
    } else if (key == "dscp") {
      number(key, value, o.dscp, d.dscp);
    } else if (key == "sockbuf") {
      number(key, value, o.sockbuf, d.sockbuf);
    } else if (key == "ratelimit") {
      number(key, value, o.ratelimit, d.ratelimit);
    } else if (key == "conn") {
      number(key, value, o.conn, d.conn);
    } else if (key == "autoexpire") {
      number(key, value, o.autoexpire, d.autoexpire);
    } else if (key == "scavengettl") {
      number(key, value, o.scavengettl, d.scavengettl);
    } else if (key == "smuxver") {
      number(key, value, o.smuxver, d.smuxver);
    } else if (key == "smuxbuf") {
      number(key, value, o.smuxbuf, d.smuxbuf);
    } else if (key == "framesize") {
      number(key, value, o.framesize, d.framesize);
    } else if (key == "streambuf") {
      number(key, value, o.streambuf, d.streambuf);
    } else if (key == "keepalive") {
      number(key, value, o.keepalive, d.keepalive);
    } else if (key == "nodelay") {
      signed_value(key, value, nodelay);
    } else if (key == "interval") {
      signed_value(key, value, interval);
    } else if (key == "resend") {
      signed_value(key, value, resend);
    } else if (key == "nc") {
      signed_value(key, value, nc);
    } else if (key == "acknodelay") {
      o.acknodelay = truthy(value);
    } else if (key == "nocomp") {
      o.nocomp = truthy(value);
    } else {
      koru_common::log::warn(kTarget, fmt::format("kcptun: ignoring unknown option '{}", key));
    }
  }
  if (o.crypt == "sm4") return fail(std::string("kcptun: crypt=sm4 is not supported by this build"));
  if (o.smuxver != 1)
    return fail(
        fmt::format("kcptun: smuxver={} is not supported (this build speaks smux v1 only)", o.smuxver));
  if (o.key.empty()) o.key = std::string(koru_transport::kcptun::kDefaultKey);
  if (!known_crypt(o.crypt))
    koru_common::log::warn(
        kTarget, fmt::format("kcptun: unrecognized crypt '{}' maps to aes-256 (the usual default)", o.crypt));
  if (o.datashard + o.parityshard > 256)
    koru_common::log::warn(
        kTarget,
        fmt::format("kcptun: datashard={} + parityshard={} exceeds the Reed-Solomon 256-shard limit; parity "
                    "is disabled on encode and the decoder falls back to pass-through",
                    o.datashard, o.parityshard));
  // Weak settings, once per node (the reader runs once for each).
  const std::string where = node.empty() ? std::string() : fmt::format(" (node {})", node);
  if (!key_set)
    koru_common::log::warn(kTarget, "kcptun: key not set; the built-in default key is public" + where);
  if (o.crypt == "null" || o.crypt == "none" || o.crypt == "xor")
    koru_common::log::warn(kTarget, fmt::format("kcptun: crypt '{}' adds no protection{}", o.crypt, where));

  struct Preset {
    std::string_view name;
    std::int32_t nodelay, interval, resend, nc;
  };
  static constexpr Preset kPresets[] = {
      {"normal", 0, 40, 2, 1}, {"fast", 0, 30, 2, 1}, {"fast2", 1, 20, 2, 1}, {"fast3", 1, 10, 2, 1}};
  const Preset* preset = nullptr;
  for (const auto& p : kPresets)
    if (o.mode == p.name) preset = &p;
  if (preset) {
    o.nodelay = preset->nodelay;
    o.interval = preset->interval;
    o.resend = preset->resend;
    o.nc = preset->nc;
  } else {
    if (o.mode != "manual")
      koru_common::log::warn(
          kTarget, fmt::format("kcptun: unrecognized mode '{}' — KCP knobs stay as configured", o.mode));
    o.nodelay = nodelay.value_or(0);
    o.interval = interval.value_or(50);
    o.resend = resend.value_or(0);
    o.nc = nc.value_or(0);
  }
  o.interval = std::clamp(o.interval, 10, 5000);
  return o;
}

asio::awaitable<Result<koru_transport::smux::SessionPtr, ProxyError>> new_session(
    const KcptunOptions& options, koru_common::DatagramSocketPtr socket,
    std::shared_ptr<koru_transport::InboxShare> share) {
  std::uint32_t conv = 0;
  RAND_bytes(reinterpret_cast<std::uint8_t*>(&conv), sizeof conv);
  const auto executor = co_await asio::this_coro::executor;
  auto kcp = koru_transport::kcptun::dial(executor, std::move(socket), conv, options);
  if (!kcp) co_return fail(ProxyError::from_io_error("kcptun: kcp connect", kcp.error()));
  koru_common::ProxyStreamPtr carrier = std::move(*kcp);
  if (!options.nocomp) carrier = koru_transport::snappy_stream::wrap(std::move(carrier));
  // kcptun's buffers by meaning: "streambuf" is each stream's receive share,
  // "smuxbuf" the session's receive budget, "framesize" the frame size.
  koru_transport::smux::SessionConfig cfg;
  cfg.stream_receive_share = options.streambuf;
  cfg.receive_budget = options.smuxbuf;
  cfg.receive_share = std::move(share);
  cfg.max_frame_size = options.framesize;
  cfg.keep_alive = std::pair{std::chrono::milliseconds(std::chrono::seconds(options.keepalive)),
                             std::chrono::milliseconds(std::chrono::seconds(30))};
  co_return koru_transport::smux::Session::create(executor, std::move(carrier), cfg);
}

KcptunPlugin::KcptunPlugin(KcptunOptions options, std::string server, std::uint16_t port,
                           koru_common::DialerPtr dialer,
                           std::shared_ptr<koru_common::time::TimeSource> time)
    : options_(std::move(options)),
      server_(std::move(server)),
      port_(port),
      dialer_(std::move(dialer)),
      time_(time ? std::move(time) : koru_common::time::steady_time_source()),
      receive_share_(std::make_shared<koru_transport::InboxShare>(std::max<std::uint64_t>(options_.smuxbuf, 1))) {}

std::size_t KcptunPlugin::pool_size() const {
  std::lock_guard g(mu_);
  return pool_.size();
}

void KcptunPlugin::evict(const koru_transport::smux::SessionPtr& session) {
  std::lock_guard g(mu_);
  std::erase_if(pool_, [&](const PooledSession& p) { return p.session == session; });
}

void KcptunPlugin::reset_pool() {
  std::vector<PooledSession> old;
  {
    std::lock_guard g(mu_);
    ++generation_;
    old.swap(pool_);
  }
  for (auto& p : old) p.session->close();
}

asio::awaitable<Result<koru_common::ProxyStreamPtr, ProxyError>> KcptunPlugin::dial() {
  // A conn of 0 counts as 1 in both checks: a default node pools one session.
  const std::size_t target = std::max<std::size_t>(options_.conn, 1);
  int attempts = 0;
  for (;;) {
    if (attempts >= 3) co_return fail(ProxyError::other("kcptun: pooled sessions keep dying; giving up"));
    ++attempts;
    koru_transport::smux::SessionPtr session;
    for (int resets = 0; !session;) {
      const auto now = time_->now();
      auto prune = [&] {
        std::erase_if(pool_, [&](const PooledSession& p) {
          return p.session->is_closed() || (p.expires_at && *p.expires_at <= now);
        });
      };
      std::uint64_t generation = 0;
      {
        std::lock_guard g(mu_);
        prune();
        if (pool_.size() >= target) {
          const auto i = next_index_.fetch_add(1);
          session = pool_[i % pool_.size()].session;
          break;
        }
        generation = generation_;
      }
      std::vector<koru_common::SocketAddr> candidates;
      if (auto ip = koru_common::net::parse_ip_literal(server_)) {
        candidates.push_back(koru_common::SocketAddr{*ip, port_});
      } else {
        auto r = co_await koru_common::socket_protect::resolve(server_, port_);
        if (!r)
          co_return fail(
              ProxyError::from_io_error(fmt::format("kcptun: resolve {}:{}", server_, port_), r.error()));
        candidates = std::move(*r);
      }
      if (candidates.empty()) co_return fail(ProxyError::other("kcptun: no server address"));
      std::optional<ProxyError> recorded;
      koru_transport::smux::SessionPtr fresh;
      for (const auto& addr : candidates) {
        auto sock = co_await dialer_->bind_datagram(addr);
        if (!sock) {
          if (sock.error().kind() == IoErrorKind::Unsupported)
            co_return fail(ProxyError::not_supported(
                fmt::format("kcptun: udp endpoint for {}: {}", addr.to_string(), sock.error().message())));
          recorded = ProxyError::merge_preferring(
              recorded, ProxyError::from_io_error(
                            fmt::format("kcptun: udp endpoint for {}", addr.to_string()), sock.error()));
          continue;
        }
        auto s = co_await new_session(options_, std::move(*sock), receive_share_);
        if (!s) {
          recorded = ProxyError::merge_preferring(recorded, s.error());
          continue;
        }
        fresh = std::move(*s);
        break;
      }
      if (!fresh) co_return fail(*recorded);
      const auto later = time_->now();
      std::optional<std::chrono::steady_clock::time_point> expires;
      if (options_.autoexpire != 0) expires = later + std::chrono::seconds(options_.autoexpire);
      {
        std::lock_guard g(mu_);
        if (generation_ != generation) {
          fresh->close();
          if (++resets >= 2)
            co_return fail(ProxyError::io(
                IoError(IoErrorKind::ConnectionAborted, "kcptun: session pool reset during setup")));
          continue;
        }
        std::erase_if(pool_, [&](const PooledSession& p) {
          return p.session->is_closed() || (p.expires_at && *p.expires_at <= later);
        });
        if (pool_.size() < target) pool_.push_back({fresh, expires});
      }
      session = std::move(fresh);
    }
    auto opening = koru_transport::smux::Session::open_stream(session);
    auto stream = co_await std::move(opening);
    if (stream) co_return std::move(*stream);
    if (session->is_closed()) {
      evict(session);
      KORU_LOG(Debug, kTarget,
               fmt::format("kcptun: pooled session died ({}); redialing", stream.error().message()));
      continue;
    }
    co_return fail(ProxyError::from_io_error("kcptun: smux open_stream", stream.error()));
  }
}

}  // namespace kcptun_plugin
}  // namespace koru_proxy
