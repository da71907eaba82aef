#include "restls/conn.hpp"

#include <algorithm>
#include <cctype>

#include <asio/use_awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <openssl/mem.h>
#include <openssl/rand.h>

#include <koru_common/crypto/blake3.hpp>
#include <koru_common/log.hpp>

#include "plugin_opts.hpp"

namespace koru_transport::restls {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using tls13::Bytes;
namespace blake3 = koru_common::crypto::blake3;

namespace {

constexpr std::string_view kLabel = "restls";
constexpr std::string_view kTarget = "koru_transport::restls";
constexpr std::size_t kSoftBound = 262144;

blake3::Hasher prefix(const Key& key, std::span<const std::uint8_t, 32> random, std::string_view label,
                      std::uint64_t seq) {
  std::uint8_t s[8];
  for (int i = 0; i < 8; ++i) s[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  auto h = blake3::Hasher::keyed(key);
  h.update(random).update(label).update(s);
  return h;
}

// Mask (4 bytes) and MAC (8 bytes) of a record with header size h.
void mask_and_mac(const blake3::Hasher& pre, std::span<const std::uint8_t> r, std::size_t h,
                  std::optional<std::span<const std::uint8_t>> extra, std::array<std::uint8_t, 4>& mask,
                  std::array<std::uint8_t, 8>& mac) {
  const std::size_t len = static_cast<std::size_t>(r[3]) << 8 | r[4];
  const std::size_t room = len - (h - 5) - 12;
  auto m = pre;
  m.update(r.subspan(h + 12, std::min<std::size_t>(32, room)));
  m.finalize(mask);
  auto t = pre;
  if (extra) t.update(*extra);
  t.update(r.first(h)).update(r.subspan(h + 8));
  t.finalize(mac);
}

IoError io(IoErrorKind kind, std::string_view text) { return IoError(kind, std::string(text)); }

}  // namespace

namespace wire {

Bytes seal_record(const Key& key, std::span<const std::uint8_t, 32> server_random, std::uint64_t seq,
                  bool tls12, const script::RecordPlan& plan, std::span<const std::uint8_t> data,
                  std::optional<std::span<const std::uint8_t>> extra) {
  const std::size_t h = tls12 ? 13 : 5;
  Bytes r;
  r.reserve(5 + plan.total);
  for (const std::uint8_t b : {std::uint8_t(0x17), std::uint8_t(3), std::uint8_t(3),
                               static_cast<std::uint8_t>(plan.total >> 8), static_cast<std::uint8_t>(plan.total)})
    r.push_back(b);
  if (tls12)
    for (int i = 0; i < 8; ++i) r.push_back(static_cast<std::uint8_t>((seq + 1) >> (56 - 8 * i)));
  r.resize(h + 12, 0);
  r.insert(r.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(plan.data));
  const std::size_t at = r.size();
  r.resize(at + plan.padding);
  if (plan.padding > 0) RAND_bytes(r.data() + at, plan.padding);
  std::array<std::uint8_t, 4> mask{};
  std::array<std::uint8_t, 8> mac{};
  const auto pre = prefix(key, server_random, "client-to-server", seq);
  {
    auto m = pre;
    const std::size_t room = plan.total - (h - 5) - 12;
    m.update(std::span(r).subspan(h + 12, std::min<std::size_t>(32, room)));
    m.finalize(mask);
  }
  r[h + 8] = static_cast<std::uint8_t>(plan.data >> 8) ^ mask[0];
  r[h + 9] = static_cast<std::uint8_t>(plan.data) ^ mask[1];
  r[h + 10] = plan.command ^ mask[2];
  r[h + 11] = (plan.command == 1 ? plan.count : 0) ^ mask[3];
  mask_and_mac(pre, r, h, extra, mask, mac);
  std::copy(mac.begin(), mac.end(), r.begin() + static_cast<std::ptrdiff_t>(h));
  return r;
}

koru_common::Result<Verified, std::string> verify_record(std::span<const std::uint8_t> r, const Key& key,
                                                         std::span<const std::uint8_t, 32> server_random,
                                                         std::uint64_t seq, bool tls12, bool explicit_nonce) {
  if (r.size() <= 4 || r[0] != 0x17) return fail(std::string("restls: not an appdata record"));
  if (r.size() <= 16) return fail(std::string("restls: short tagged record"));
  std::size_t h = 5;
  if (tls12 && !explicit_nonce) {
    if (r.size() < 25) return fail(std::string("restls: short GCM tagged record"));
    std::uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n = n << 8 | r[5 + i];
    if (n != seq + 1) return fail(std::string("restls: bad GCM nonce"));
    h = 13;
  }
  const std::size_t len = static_cast<std::size_t>(r[3]) << 8 | r[4];
  if (r.size() != len + 5 || len < (h - 5) + 12) return fail(std::string("restls: short tagged record"));
  std::array<std::uint8_t, 4> mask{};
  std::array<std::uint8_t, 8> mac{};
  mask_and_mac(prefix(key, server_random, "server-to-client", seq), r, h, std::nullopt, mask, mac);
  if (CRYPTO_memcmp(mac.data(), r.data() + h, 8) != 0) return fail(std::string("restls: bad record MAC"));
  Verified v;
  v.data_len = static_cast<std::size_t>(r[h + 8] ^ mask[0]) << 8 | (r[h + 9] ^ mask[1]);
  v.command = r[h + 10] ^ mask[2];
  v.count = r[h + 11] ^ mask[3];
  if (v.command > 1) return fail(std::string("restls: unsupported command"));
  if (v.data_len > len - (h - 5) - 12) return fail(std::string("restls: data len exceeds record"));
  v.data_offset = h + 12;
  return v;
}

}  // namespace wire

RestlsConn::RestlsConn(std::vector<script::Item> script, const Key& key, HandshakeResult hs)
    : script_(std::move(script)),
      cover_hs_(std::move(hs.leftovers)),
      first_extra_(std::move(hs.client_finished_record)),
      stream_(std::move(hs.stream)),
      key_(key),
      server_random_(hs.server_random),
      server_read_(std::move(hs.server_read)),
      client_write_(std::move(hs.client_write)),
      cover_read_seq_(hs.cover_read_seq),
      restls_mode_(hs.masked),
      tls12_(hs.tls12),
      explicit_nonce_(hs.explicit_nonce) {}

asio::awaitable<IoResult<void>> RestlsConn::drain() {
  // Another operation writing the queue out writes these bytes too.
  auto d = co_await out_.drain(*stream_, kLabel);
  co_return d;
}

IoResult<void> RestlsConn::add_useless(std::size_t n) {
  useless_ = static_cast<std::uint8_t>(std::min<std::size_t>(255, useless_ + n));
  if (useless_ > 32) return fail(io(IoErrorKind::InvalidData, "restls: too many useless records"));
  return {};
}

std::size_t RestlsConn::seal_from(std::span<const std::uint8_t> data) {
  const std::size_t overhead = tls12_ ? 20 : 12;
  std::size_t taken = 0;
  while (taken < data.size()) {
    std::optional<Bytes> extra = std::move(first_extra_);
    first_extra_.reset();
    const auto plan = script::plan_record(data.size() - taken, client_seq_, script_, overhead);
    std::optional<std::span<const std::uint8_t>> x;
    if (extra) x = std::span<const std::uint8_t>(*extra);
    out_.push(wire::seal_record(key_, server_random_, client_seq_, tls12_, plan, data.subspan(taken), x));
    ++client_seq_;
    taken += plan.data;
    if (plan.command == 1) {
      awaiting_ = true;
      break;
    }
  }
  return taken;
}

bool RestlsConn::seal_pending() {
  if (pending_.empty()) return false;
  pending_.pop_front(seal_from(pending_.make_contiguous()));
  return true;
}

IoResult<std::size_t> RestlsConn::read_cover_handshake(std::span<const std::uint8_t> bytes) {
  cover_hs_.insert(cover_hs_.end(), bytes.begin(), bytes.end());
  if (cover_hs_.size() > 65540)
    return fail(io(IoErrorKind::InvalidData, "restls: oversized cover handshake message"));
  std::size_t count = 0;
  std::size_t at = 0;
  while (cover_hs_.size() - at >= 4) {
    const std::size_t len =
        static_cast<std::size_t>(cover_hs_[at + 1]) << 16 | cover_hs_[at + 2] << 8 | cover_hs_[at + 3];
    if (cover_hs_.size() - at - 4 < len) break;
    const std::uint8_t type = cover_hs_[at];
    if (type == 0) return fail(io(IoErrorKind::InvalidData, "restls: cover renegotiation unsupported"));
    if (type == 24 && len > 0) {
      if (server_read_) server_read_->update_keys();
      if (cover_hs_[at + 4] == 1 && client_write_) {
        if (auto rec = client_write_->key_update_record()) out_.push(*rec);
      }
    }
    at += 4 + len;
    ++count;
  }
  cover_hs_.erase(cover_hs_.begin(), cover_hs_.begin() + static_cast<std::ptrdiff_t>(at));
  return count;
}

IoResult<void> RestlsConn::handle_restls(Bytes r) {
  if (r[0] == 20) return add_useless(1);
  if (r[0] == 21) return fail(io(IoErrorKind::ConnectionAborted, "restls: alert record"));
  auto v = wire::verify_record(r, key_, server_random_, server_seq_, tls12_, explicit_nonce_);
  if (v) {
    ++server_seq_;
    read_queue_.push_back(std::span(r).subspan(v->data_offset, v->data_len));
    if (v->data_len > 0) {
      useless_ = 0;
    } else if (auto u = add_useless(1); !u) {
      return u;
    }
    bool sealed = false;
    if (awaiting_) {
      awaiting_ = false;
      sealed = seal_pending();
      if (parked_) parked_->cancel();
    }
    if (v->command == 1) {
      int k = v->count - (sealed ? 1 : 0);
      const std::size_t overhead = tls12_ ? 20 : 12;
      for (; k > 0 && out_.size() <= kSoftBound; --k) {
        awaiting_ = false;
        std::optional<Bytes> extra = std::move(first_extra_);
        first_extra_.reset();
        const auto plan = script::plan_record(0, client_seq_, script_, overhead);
        std::optional<std::span<const std::uint8_t>> x;
        if (extra) x = std::span<const std::uint8_t>(*extra);
        out_.push(wire::seal_record(key_, server_random_, client_seq_, tls12_, plan, {}, x));
        ++client_seq_;
      }
    }
    return {};
  }
  const auto failed = [] {
    return fail(io(IoErrorKind::InvalidData, "restls: record failed authentication"));
  };
  if (!server_read_) return failed();
  if (tls12_ && !explicit_nonce_) {
    if (r.size() < 13) return failed();
    for (int i = 0; i < 8; ++i) r[5 + i] = static_cast<std::uint8_t>(cover_read_seq_ >> (56 - 8 * i));
    ++cover_read_seq_;
  }
  auto opened = server_read_->open_record(r);
  if (!opened) return failed();
  std::size_t useless = 0;
  const auto& [type, plain] = *opened;
  if (type == 21) {
    if (plain.size() == 2 && plain[1] == 0) {
      eof_ = true;
    } else if (tls12_ && plain.size() == 2 && plain[0] == 1) {
      useless = 1;
    } else {
      return fail(io(IoErrorKind::ConnectionAborted, "restls: cover alert"));
    }
  } else if (type == 22) {
    auto n = read_cover_handshake(plain);
    if (!n) return fail(std::move(n.error()));
    useless = std::min<std::size_t>(*n, 255);
  } else {
    useless = 1;
  }
  ++server_seq_;
  return add_useless(useless);
}

IoResult<void> RestlsConn::handle_cover(Bytes r) {
  if (r[0] == 20) return add_useless(1);
  std::optional<std::pair<std::uint8_t, Bytes>> opened;
  if (server_read_) opened = server_read_->open_record(r);
  if (!opened) return fail(io(IoErrorKind::InvalidData, "restls: bad cover record"));
  const auto& [type, plain] = *opened;
  switch (type) {
    case 21:
      if (plain.size() == 2 && plain[1] == 0) {
        eof_ = true;
        return {};
      }
      if (tls12_ && plain.size() == 2 && plain[0] == 1) return add_useless(1);
      return fail(io(IoErrorKind::ConnectionAborted, "restls: cover alert"));
    case 22: {
      auto n = read_cover_handshake(plain);
      if (!n) return fail(std::move(n.error()));
      return add_useless(std::min<std::size_t>(*n, 255));
    }
    case 23:
      if (plain.empty()) return add_useless(1);
      useless_ = 0;
      read_queue_.push_back(plain);
      return {};
    default:
      return fail(io(IoErrorKind::ConnectionAborted, "restls: cover record type " + std::to_string(type)));
  }
}

asio::awaitable<IoResult<std::size_t>> RestlsConn::read(std::span<std::uint8_t> buf) {
  if (auto d = co_await drain(); !d) co_return fail(std::move(d.error()));
  const std::size_t limit = tls12_ ? 18432 : 16640;
  const record_io::HeaderCheck check = [limit](std::span<const std::uint8_t, 5> h) -> IoResult<void> {
    if ((static_cast<std::size_t>(h[3]) << 8 | h[4]) > limit)
      return fail(IoError(IoErrorKind::InvalidData, "restls: record too large"));
    return {};
  };
  for (;;) {
    if (!read_queue_.empty()) {
      record_io::ReadBuf rb(buf);
      record_io::copy_to_read_buf(read_queue_, rb);
      co_return rb.filled;
    }
    if (eof_) co_return std::size_t{0};
    auto got = co_await record_io::read_record(*stream_, record_, nullptr, check, kLabel);
    if (!got) co_return fail(std::move(got.error()));
    if (!*got) {
      eof_ = true;
      co_return std::size_t{0};
    }
    Bytes r = std::move(record_.bytes);
    record_.bytes.clear();
    auto handled = restls_mode_ ? handle_restls(std::move(r)) : handle_cover(std::move(r));
    if (!handled) co_return fail(std::move(handled.error()));
    if (auto d = co_await drain(); !d) co_return fail(std::move(d.error()));
  }
}

asio::awaitable<IoResult<std::size_t>> RestlsConn::write(std::span<const std::uint8_t> b) {
  if (restls_mode_) {
    while (awaiting_) {
      if (b.empty() || pending_.size() + b.size() <= kSoftBound) {
        pending_.push_back(b);
        co_return b.size();
      }
      // Parked until the server's next record releases the pending bytes.
      parked_.emplace(co_await asio::this_coro::executor);
      parked_->expires_at(asio::steady_timer::time_point::max());
      asio::error_code ec;
      co_await parked_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      parked_.reset();
    }
    if (auto d = co_await drain(); !d) co_return fail(std::move(d.error()));
    if (pending_.empty()) {
      // Sealed from the caller's bytes; what waits for the server's answer
      // is kept.
      const std::size_t taken = seal_from(b);
      if (taken < b.size()) pending_.push_back(b.subspan(taken));
    } else {
      pending_.push_back(b);
      seal_pending();
    }
    if (auto d = co_await drain(); !d) co_return fail(std::move(d.error()));
    co_return b.size();
  }
  if (out_.size() > kSoftBound) (void)co_await drain();
  if (!client_write_) co_return fail(io(IoErrorKind::BrokenPipe, "restls: no cover cipher"));
  const Bytes sealed = client_write_->seal_application_data(b);
  if (sealed.empty() && !b.empty()) co_return fail(io(IoErrorKind::InvalidData, "restls: cover seal failed"));
  out_.push(sealed);
  if (auto d = co_await drain(); !d) co_return fail(std::move(d.error()));
  co_return b.size();
}

asio::awaitable<IoResult<void>> RestlsConn::flush() {
  if (auto d = co_await drain(); !d) co_return d;
  auto f = co_await stream_->flush();
  co_return f;
}

asio::awaitable<IoResult<void>> RestlsConn::shutdown() {
  if (!close_sent_ && client_write_) {
    close_sent_ = true;
    out_.push(client_write_->close_notify());
  }
  if (auto d = co_await drain(); !d) co_return d;
  auto s = co_await stream_->shutdown();
  co_return s;
}

asio::awaitable<StreamResult> connect(koru_common::ProxyStreamPtr stream, const Settings& settings) {
  auto items =
      script::parse(settings.script && !settings.script->empty() ? *settings.script : script::kDefault);
  if (!items) co_return fail(std::move(items.error()));
  const Key key = derive_key(settings.password);
  std::string hint = settings.version_hint;
  for (char& c : hint) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  tls13::CertificateCheck check;
  check.server_name = settings.host;
  check.name_override = settings.name_cert_verify;
  check.skip = settings.skip_cert_verify;
  check.additional_roots = settings.additional_roots;
  tls13::Result<HandshakeResult> hs = fail(TransportError::config(""));
  if (hint == "tls12") {
    hs = co_await tls12_handshake(std::move(stream), check, key);
  } else if (hint == "tls13") {
    hs = co_await tls13_handshake(std::move(stream), check, key);
  } else {
    co_return fail(
        TransportError::config("restls: invalid version hint '" + hint + "' — expected tls12 or tls13"));
  }
  if (!hs) co_return fail(std::move(hs.error()));
  const bool masked = hs->masked;
  auto conn = std::make_unique<RestlsConn>(std::move(*items), key, std::move(*hs));
  if (auto n = conn->read_cover_handshake({}); !n) co_return fail(TransportError::io(std::move(n.error())));
  if (!masked)
    koru_common::log::warn(
        kTarget, "restls: server did not prove the restls key; continuing as plain TLS to the cover server",
        {{"host", settings.host}});
  co_return koru_common::ProxyStreamPtr(std::move(conn));
}

}  // namespace koru_transport::restls

namespace koru_transport::restls_plugin {

using koru_common::fail;

koru_common::Result<restls::Settings, TransportError> options(std::string_view text) {
  static constexpr std::string_view kName = "restls";
  restls::Settings out;
  bool force12 = false;
  for (auto& [k, v] : plugin_opts::split(text)) {
    if (k == "host") {
      out.host = v;
    } else if (k == "password") {
      out.password.assign(v.begin(), v.end());
    } else if (k == "version-hint") {
      out.version_hint = v;
    } else if (k == "restls-script") {
      if (!v.empty()) out.script = v;
    } else if (k == "force-tls12") {
      force12 = plugin_opts::truthy(v);
    } else if (k == "skip-cert-verify") {
      out.skip_cert_verify = plugin_opts::truthy(v);
    } else if (k == "name-cert-verify") {
      if (!v.empty()) out.name_cert_verify = v;
    } else {
      koru_common::log::warn("koru_transport::restls",
                             fmt::format("{}: ignoring unknown opt '{}'", kName, k));
    }
  }
  const auto missing = [](std::string_view key) {
    return fail(TransportError::config(fmt::format("{}: missing required '{}' opt", kName, key)));
  };
  if (out.host.empty()) return missing("host");
  if (out.password.empty()) return missing("password");
  if (out.version_hint.empty()) return missing("version-hint");
  for (char& c : out.version_hint) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.version_hint != "tls12" && out.version_hint != "tls13")
    return fail(TransportError::config(
        fmt::format("{}: 'version-hint' must be tls12 or tls13, got '{}'", kName, out.version_hint)));
  if (force12) {
    if (out.version_hint == "tls13")
      koru_common::log::warn("koru_transport::restls",
                             fmt::format("{}: 'force-tls12' overrides version-hint=tls13", kName));
    out.version_hint = "tls12";
  }
  if (out.script) {
    if (auto s = restls::script::parse(*out.script); !s) return fail(std::move(s.error()));
  }
  return out;
}

}  // namespace koru_transport::restls_plugin
