#include "shadow_tls.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <asio/post.hpp>
#include <openssl/mem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <koru_common/log.hpp>

#include "koru_transport/shadow_tls_v2_stream.hpp"
#include "plugin_opts.hpp"
#include "tls/boring_backend.hpp"
#include "tls/boring_stream.hpp"
#include "tls13/tls13.hpp"

namespace koru_transport {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

asio::awaitable<IoResult<std::size_t>> ReadAheadStream::read(std::span<std::uint8_t> buf) {
  if (!ahead_.empty()) {
    record_io::ReadBuf rb(buf);
    record_io::copy_to_read_buf(ahead_, rb);
    co_return rb.filled;
  }
  auto n = co_await inner_->read(buf);
  co_return n;
}

bool ReadAheadStream::waits_readable() const noexcept { return koru_common::waits_readable(*inner_); }

bool ReadAheadStream::readable_now() const noexcept {
  return !ahead_.empty() || koru_common::readable_now(*inner_);
}

asio::awaitable<void> ReadAheadStream::wait_readable() {
  if (!ahead_.empty()) co_return;
  co_await koru_common::wait_readable(*inner_);
}

void ReadAheadStream::async_wait_readable(const asio::any_io_executor& ex, asio::cancellation_slot slot,
                                          std::function<void(const asio::error_code&)> done) {
  if (!ahead_.empty()) {
    asio::post(ex, [done = std::move(done)] { done(asio::error_code{}); });
    return;
  }
  koru_common::async_wait_readable(*inner_, ex, slot, std::move(done));
}

koru_common::ReadLender* ReadAheadStream::lender_now() noexcept {
  if (!ahead_.empty()) return nullptr;
  auto* lending = dynamic_cast<koru_common::ReadLending*>(inner_.get());
  return lending != nullptr ? lending->lender_now() : nullptr;
}

namespace shadow_tls {

namespace {

constexpr std::string_view kLabel = "shadow-tls";
constexpr std::size_t kMaxChunk = 16384;

IoError io(IoErrorKind kind, std::string text) { return IoError(kind, std::move(text)); }

std::size_t u16_at(std::span<const std::uint8_t> r, std::size_t at) {
  return static_cast<std::size_t>(r[at]) << 8 | r[at + 1];
}

}  // namespace

RunningHmac::RunningHmac(std::span<const std::uint8_t> key) {
  HMAC_Init_ex(ctx_.get(), key.data(), key.size(), EVP_sha1(), nullptr);
}
RunningHmac::RunningHmac(const RunningHmac& other) { HMAC_CTX_copy_ex(ctx_.get(), other.ctx_.get()); }
RunningHmac& RunningHmac::operator=(const RunningHmac& other) {
  if (this != &other) HMAC_CTX_copy_ex(ctx_.get(), other.ctx_.get());
  return *this;
}
RunningHmac& RunningHmac::update(std::span<const std::uint8_t> bytes) {
  HMAC_Update(ctx_.get(), bytes.data(), bytes.size());
  return *this;
}
Bytes RunningHmac::tag(std::size_t n) const {
  bssl::ScopedHMAC_CTX copy;
  HMAC_CTX_copy_ex(copy.get(), ctx_.get());
  std::uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC_Final(copy.get(), out, &len);
  return Bytes(out, out + std::min<std::size_t>(n, len));
}

bool server_hello_is_tls13(std::span<const std::uint8_t> r) {
  if (r.size() < 44) return false;
  const std::size_t s = r[43];
  if (r.size() < s + 49) return false;
  const std::size_t e = u16_at(r, s + 47);
  if (r.size() < s + 49 + e || e < 4) return false;
  std::size_t at = s + 49;
  const std::size_t end = s + 49 + e;
  while (end - at >= 4) {
    const std::size_t type = u16_at(r, at);
    const std::size_t len = u16_at(r, at + 2);
    if (at + 4 + len > end) return false;
    if (type == 0x002B) return len == 2 && r[at + 4] == 3 && r[at + 5] == 4;
    at += 4 + len;
  }
  return false;
}

void restore_session_id(Bytes& r, std::span<const std::uint8_t, 32> sid) {
  if (r.size() < 44) return;
  const std::size_t s = r[43];
  const std::size_t n = r.size();
  if (n < s + 44) return;
  if (s == 32) {
    std::copy(sid.begin(), sid.end(), r.begin() + 44);
    return;
  }
  const std::size_t record_len = n - s + 27;
  if (record_len > 65535) return;
  Bytes out(r.begin(), r.begin() + 44);
  out.insert(out.end(), sid.begin(), sid.end());
  out.insert(out.end(), r.begin() + 44 + static_cast<std::ptrdiff_t>(s), r.end());
  out[43] = 32;
  out[3] = static_cast<std::uint8_t>(record_len >> 8);
  out[4] = static_cast<std::uint8_t>(record_len);
  const std::size_t hs_len = n - s + 23;
  out[6] = static_cast<std::uint8_t>(hs_len >> 16);
  out[7] = static_cast<std::uint8_t>(hs_len >> 8);
  out[8] = static_cast<std::uint8_t>(hs_len);
  r = std::move(out);
}

std::array<std::uint8_t, 32> xor_key(std::span<const std::uint8_t> password,
                                     std::span<const std::uint8_t, 32> server_random) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, password.data(), password.size());
  SHA256_Update(&ctx, server_random.data(), server_random.size());
  std::array<std::uint8_t, 32> out{};
  SHA256_Final(out.data(), &ctx);
  return out;
}

ShadowTlsClient::ShadowTlsClient(koru_common::ProxyStreamPtr inner, int version, Bytes password)
    : inner_(std::move(inner)), version_(version) {
  if (version == 2) v2_hmac_.emplace(password);
  if (version == 3) {
    v3_.emplace();
    v3_->password = std::move(password);
  }
}

std::array<std::uint8_t, 8> ShadowTlsClient::v2_tag() const {
  std::array<std::uint8_t, 8> out{};
  if (v2_hmac_) {
    const Bytes t = v2_hmac_->tag(8);
    std::copy(t.begin(), t.end(), out.begin());
  }
  return out;
}

asio::awaitable<IoResult<std::size_t>> ShadowTlsClient::read(std::span<std::uint8_t> buf) {
  if (!inner_) std::abort();  // "shim read after take": a programming error
  if (!pending_.empty()) {
    auto d = co_await record_io::drain_pending(*inner_, pending_, kLabel);
    if (!d) co_return fail(std::move(d.error()));
  }
  if (read_queue_.empty()) {
    if (version_ != 3) {
      std::uint8_t scratch[8192];
      auto n = co_await inner_->read(
          std::span(scratch, std::min(sizeof scratch, std::max<std::size_t>(1, buf.size()))));
      if (!n) co_return fail(std::move(n.error()));
      if (*n == 0) co_return std::size_t{0};
      read_queue_.push_back(std::span(scratch, *n));
      if (v2_hmac_) v2_hmac_->update(std::span(scratch, *n));
    } else {
      auto got = co_await record_io::read_record(*inner_, record_, nullptr, nullptr, kLabel);
      if (!got) co_return fail(std::move(got.error()));
      if (!*got) co_return fail(io(IoErrorKind::UnexpectedEof, "shadow-tls: EOF mid-record"));
      Bytes rec = std::move(record_.bytes);
      record_.bytes.clear();
      if (auto h = handle_v3_record(std::move(rec)); !h) co_return fail(std::move(h.error()));
    }
  }
  record_io::ReadBuf rb(buf);
  record_io::copy_to_read_buf(read_queue_, rb);
  co_return rb.filled;
}

IoResult<void> ShadowTlsClient::handle_v3_record(Bytes r) {
  V3State& st = *v3_;
  const std::size_t n = r.size();
  if (r[0] == 22 && n > 43 && r[5] == 2 && !st.handshake_hmac) {
    const bool tls13 = server_hello_is_tls13(r);
    if (tls13 && st.session_id) restore_session_id(r, *st.session_id);
    std::array<std::uint8_t, 32> random{};
    std::copy(r.begin() + 11, r.begin() + 43, random.begin());
    if (random != tls13::kHelloRetryRandom) {
      st.handshake_hmac.emplace(st.password);
      st.handshake_hmac->update(random);
      st.xor_key = xor_key(st.password, random);
      st.server_random = random;
      st.tls13 = tls13;
      st.authenticated = !tls13;
    }
  } else if (r[0] == 23) {
    st.authenticated = false;
    if (st.handshake_hmac && n > 9) {
      st.handshake_hmac->update(std::span(r).subspan(9));
      const Bytes tag = st.handshake_hmac->tag(4);
      if (CRYPTO_memcmp(tag.data(), r.data() + 5, 4) != 0)
        return fail(io(IoErrorKind::Other, "shadow-tls: v3 hmac mismatch, possible data corruption"));
      for (std::size_t i = 9; i < n; ++i) r[i] ^= (*st.xor_key)[(i - 9) % 32];
      r.erase(r.begin() + 5, r.begin() + 9);
      r[3] = static_cast<std::uint8_t>((n - 9) >> 8);
      r[4] = static_cast<std::uint8_t>(n - 9);
      st.authenticated = true;
    }
  }
  read_queue_.push_back(r);
  return {};
}

IoResult<void> ShadowTlsClient::stage_v3(std::span<const std::uint8_t> data) {
  staging_.insert(staging_.end(), data.begin(), data.end());
  std::size_t at = 0;
  while (staging_.size() - at >= 5) {
    const std::size_t len = u16_at(staging_, at + 3);
    if (staging_.size() - at < 5 + len) break;
    Bytes r(staging_.begin() + static_cast<std::ptrdiff_t>(at),
            staging_.begin() + static_cast<std::ptrdiff_t>(at + 5 + len));
    at += 5 + len;
    const std::size_t n = r.size();
    if (r[0] == 22 && len > 0 && r[5] == 1) {
      if (n < 44)
        return fail(io(IoErrorKind::InvalidData, "shadow-tls: first client record is not a ClientHello"));
      if (n < 76 || r[43] != 32)
        return fail(io(IoErrorKind::InvalidData,
                       "shadow-tls: ClientHello has no 32-byte session id to patch (v3 needs TLS 1.3 "
                       "middlebox-compat mode)"));
      std::array<std::uint8_t, 32> sid{};
      std::copy(r.begin() + 44, r.begin() + 76, sid.begin());
      v3_->session_id = sid;
      std::uint8_t rnd[28];
      if (!RAND_bytes(rnd, sizeof rnd))
        return fail(io(IoErrorKind::Other, "boring rand: " + tls::boring_stream::error_queue_text()));
      RunningHmac h(v3_->password);
      h.update(std::span(r).subspan(5, 39));
      h.update(rnd);
      static constexpr std::uint8_t kZeros[4] = {};
      h.update(kZeros);
      h.update(std::span(r).subspan(76));
      const Bytes tag = h.tag(4);
      std::copy(rnd, rnd + 28, r.begin() + 44);
      std::copy(tag.begin(), tag.end(), r.begin() + 72);
    }
    pending_.push_back(r);
  }
  staging_.erase(staging_.begin(), staging_.begin() + static_cast<std::ptrdiff_t>(at));
  return {};
}

asio::awaitable<IoResult<std::size_t>> ShadowTlsClient::write(std::span<const std::uint8_t> data) {
  if (!inner_) std::abort();  // "shim polled after inner taken": a programming error
  if (version_ != 3) {
    auto n = co_await inner_->write(data);
    co_return n;
  }
  if (auto s = stage_v3(data); !s) co_return fail(std::move(s.error()));
  auto d = co_await record_io::drain_pending(*inner_, pending_, kLabel);
  if (!d) co_return fail(std::move(d.error()));
  co_return data.size();
}

asio::awaitable<IoResult<void>> ShadowTlsClient::flush() {
  auto d = co_await record_io::drain_pending(*inner_, pending_, kLabel);
  if (!d) co_return d;
  auto f = co_await inner_->flush();
  co_return f;
}

asio::awaitable<IoResult<void>> ShadowTlsClient::shutdown() {
  auto d = co_await record_io::drain_pending(*inner_, pending_, kLabel);
  if (!d) co_return d;
  auto s = co_await inner_->shutdown();
  co_return s;
}

koru_common::Result<koru_common::ProxyStreamPtr, TransportError> take_inner(
    std::unique_ptr<ShadowTlsClient> shim, record_io::ByteQueue early) {
  early.push_back(shim->read_queue().make_contiguous());
  auto inner = shim->take_inner();
  if (!inner) return fail(TransportError::tls("shadow-tls: inner stream lost after handshake"));
  if (early.empty()) return inner;
  return koru_common::ProxyStreamPtr(std::make_unique<ReadAheadStream>(std::move(inner), std::move(early)));
}

koru_common::Result<koru_common::ProxyStreamPtr, TransportError> into_v2_stream(
    std::unique_ptr<ShadowTlsClient> shim, record_io::ByteQueue early) {
  if (shim->version() != 2) return fail(TransportError::tls("shadow-tls: mode confusion"));
  early.push_back(shim->read_queue().make_contiguous());
  const auto tag = shim->v2_tag();
  auto inner = shim->take_inner();
  if (!inner) return fail(TransportError::tls("shadow-tls: inner stream lost after handshake"));
  return koru_common::ProxyStreamPtr(
      std::make_unique<ShadowTlsV2Stream>(std::move(inner), std::move(early), tag));
}

koru_common::Result<koru_common::ProxyStreamPtr, TransportError> into_v3_stream(
    std::unique_ptr<ShadowTlsClient> shim) {
  V3State* st = shim->v3();
  if (shim->version() != 3 || st == nullptr) return fail(TransportError::tls("shadow-tls: mode confusion"));
  if (!st->authenticated)
    return fail(TransportError::tls(
        "shadow-tls: handshake completed but the peer produced no authenticated record — traffic hijacked?"));
  if (!st->server_random) return fail(TransportError::tls("shadow-tls: missing server random"));
  RunningHmac client(st->password), server(st->password);
  static constexpr std::uint8_t kC[] = {'C'}, kS[] = {'S'};
  client.update(*st->server_random).update(kC);
  server.update(*st->server_random).update(kS);
  record_io::ByteQueue pending = std::move(shim->pending());
  std::optional<RunningHmac> handshake = std::move(st->handshake_hmac);
  auto inner = shim->take_inner();
  if (!inner) return fail(TransportError::tls("shadow-tls: inner stream lost after handshake"));
  return koru_common::ProxyStreamPtr(std::make_unique<ShadowTlsV3Stream>(
      std::move(inner), std::move(pending), std::move(client), std::move(server), std::move(handshake)));
}

bool verify_tagged_record(RunningHmac& hmac, std::span<const std::uint8_t> r, bool chained) {
  if (r.size() < 9 || r[1] != 3 || r[2] != 3) return false;
  RunningHmac trial = hmac;
  trial.update(r.subspan(9));
  const Bytes tag = trial.tag(4);
  if (CRYPTO_memcmp(tag.data(), r.data() + 5, 4) != 0) return false;
  if (chained) trial.update(tag);
  hmac = trial;
  return true;
}

asio::awaitable<IoResult<void>> ShadowTlsV3Stream::drain() {
  auto d = co_await pending_.drain(*inner_, kLabel);
  co_return d;
}

asio::awaitable<void> ShadowTlsV3Stream::fake_alert() {
  std::uint8_t alert[31] = {0x15, 3, 3, 0, 0x1A};
  if (RAND_bytes(alert + 5, 26)) pending_.push(alert);
  (void)co_await drain();
}

asio::awaitable<IoResult<std::size_t>> ShadowTlsV3Stream::read(std::span<std::uint8_t> buf) {
  if (!pending_.empty()) {
    auto d = co_await drain();
    if (!d) co_return fail(std::move(d.error()));
  }
  for (;;) {
    if (offset_ != 0 && offset_ < record_.bytes.size()) {
      const std::size_t n = std::min(buf.size(), record_.bytes.size() - offset_);
      std::copy_n(record_.bytes.begin() + static_cast<std::ptrdiff_t>(offset_), n, buf.begin());
      offset_ += n;
      if (offset_ == record_.bytes.size()) {
        record_.bytes.clear();
        offset_ = 0;
      }
      co_return n;
    }
    offset_ = 0;
    auto got = co_await record_io::read_record(*inner_, record_, nullptr, nullptr, kLabel);
    if (!got) co_return fail(std::move(got.error()));
    if (!*got) co_return std::size_t{0};
    const auto& r = record_.bytes;
    if (r[0] == 23) {
      if (handshake_) {
        if (verify_tagged_record(*handshake_, r, false)) continue;
        handshake_.reset();
      }
      if (!verify_tagged_record(server_, r, true)) {
        co_await fake_alert();
        co_return fail(io(IoErrorKind::Other, "shadow-tls: application data verification failed"));
      }
      if (r.size() > 9) offset_ = 9;
      continue;
    }
    if (r[0] == 21) co_return fail(io(IoErrorKind::Other, "shadow-tls: remote alert"));
    const std::uint8_t type = r[0];
    co_await fake_alert();
    co_return fail(io(IoErrorKind::Other, "shadow-tls: unexpected TLS record type " + std::to_string(type)));
  }
}

asio::awaitable<IoResult<std::size_t>> ShadowTlsV3Stream::write(std::span<const std::uint8_t> data) {
  if (!pending_.empty()) {
    auto d = co_await drain();
    if (!d) co_return fail(std::move(d.error()));
  }
  for (std::size_t off = 0; off < data.size(); off += kMaxChunk) {
    const auto chunk = data.subspan(off, std::min(kMaxChunk, data.size() - off));
    client_.update(chunk);
    const Bytes tag = client_.tag(4);
    client_.update(tag);
    const std::size_t len = chunk.size() + 4;
    Bytes rec;
    rec.reserve(5 + len);
    for (const std::uint8_t b : {std::uint8_t(23), std::uint8_t(3), std::uint8_t(3), static_cast<std::uint8_t>(len >> 8),
                                 static_cast<std::uint8_t>(len)})
      rec.push_back(b);
    rec.insert(rec.end(), tag.begin(), tag.end());
    rec.insert(rec.end(), chunk.begin(), chunk.end());
    pending_.push(std::move(rec));
  }
  auto d = co_await drain();
  if (!d) co_return fail(std::move(d.error()));
  co_return data.size();
}

asio::awaitable<IoResult<void>> ShadowTlsV3Stream::flush() {
  auto d = co_await drain();
  if (!d) co_return d;
  auto f = co_await inner_->flush();
  co_return f;
}

asio::awaitable<IoResult<void>> ShadowTlsV3Stream::shutdown() {
  auto d = co_await drain();
  if (!d) co_return d;
  auto s = co_await inner_->shutdown();
  co_return s;
}

namespace {

// The text of a handshake error without its case prefix.
std::string error_text(const TransportError& e) {
  if (const auto* io_err = e.io_error()) return io_err->message();
  return std::string(e.text());
}

TransportError boring_failure(const TransportError& e) {
  static constexpr std::string_view kPrefix = "boring TLS handshake: ";
  std::string text = error_text(e);
  if (!text.starts_with(kPrefix)) text = std::string(kPrefix) + text;
  if (const auto* io_err = e.io_error()) return TransportError::io(IoError(io_err->kind(), std::move(text)));
  if (e.kind() == TransportErrorKind::Config) return e;
  return TransportError::tls(std::move(text));
}

bool certificate_accepted(SSL* ssl) {
  if (SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE) return true;
  const STACK_OF(CRYPTO_BUFFER)* chain = SSL_get0_peer_certificates(ssl);
  return SSL_get_verify_result(ssl) == X509_V_OK && chain != nullptr && sk_CRYPTO_BUFFER_num(chain) > 0;
}

// Bytes the TLS connection received through the shim but did not consume.
record_io::ByteQueue unconsumed(tls::boring_stream::TlsConn& conn) {
  record_io::ByteQueue out;
  std::uint8_t buf[8192];
  for (;;) {
    const std::size_t n = conn.take_buffered_in(buf);
    if (n == 0) break;
    out.push_back(std::span(buf, n));
  }
  return out;
}

std::unique_ptr<ShadowTlsClient> shim_of(koru_common::ProxyStreamPtr stream) {
  auto* shim = dynamic_cast<ShadowTlsClient*>(stream.get());
  if (shim == nullptr) return nullptr;
  (void)stream.release();
  return std::unique_ptr<ShadowTlsClient>(shim);
}

}  // namespace

asio::awaitable<StreamResult> connect(koru_common::ProxyStreamPtr inner, const tls::TlsLayer& layer,
                                      int version, std::vector<std::uint8_t> password, bool strict_mode) {
  if (version < 1 || version > 3)
    co_return fail(TransportError::config("shadow-tls: unknown protocol version " + std::to_string(version) +
                                          " (expected 1, 2 or 3)"));
  auto shim_owned = std::make_unique<ShadowTlsClient>(std::move(inner), version, std::move(password));
  auto result = co_await tls::connect_typed(layer, std::move(shim_owned));

  if (result) {
    tls::BoringStream& tls_stream = **result;
    record_io::ByteQueue early = unconsumed(tls_stream.conn());
    auto shim = shim_of(tls_stream.conn().take_inner());
    result->reset();
    if (!shim) co_return fail(TransportError::tls("shadow-tls: inner stream lost after handshake"));
    if (version == 1) co_return take_inner(std::move(shim), std::move(early));
    if (version == 2) co_return into_v2_stream(std::move(shim), std::move(early));
    if (strict_mode && !shim->v3()->tls13)
      co_return fail(TransportError::tls("shadow-tls: strict-mode requires a TLS 1.3 cover"));
    co_return into_v3_stream(std::move(shim));
  }

  tls::boring_backend::HandshakeFailure failure = std::move(result.error());
  if (version != 3 || !failure.conn) co_return fail(boring_failure(failure.error));
  if (const auto* io_err = failure.error.io_error(); io_err && io_err->kind() == IoErrorKind::OutOfMemory)
    co_return fail(boring_failure(failure.error));
  const bool cert_ok = certificate_accepted(failure.conn->ssl());
  auto shim = shim_of(failure.conn->take_inner());
  failure.conn.reset();
  if (!shim || shim->v3() == nullptr) co_return fail(boring_failure(failure.error));
  const V3State& st = *shim->v3();
  const std::string text = error_text(failure.error);
  if (strict_mode && !st.tls13)
    co_return fail(TransportError::tls("shadow-tls: strict-mode requires a TLS 1.3 cover"));
  if (!st.authenticated)
    co_return fail(TransportError::tls("shadow-tls: cover handshake failed before authorization: " + text));
  if (!st.tls13 && !cert_ok)
    co_return fail(TransportError::tls("shadow-tls: cover certificate verification failed: " + text));
  koru_common::log::debug("koru_transport::shadow_tls",
                          "shadow-tls: cover handshake failed after authorization", {{"error", text}});
  co_return into_v3_stream(std::move(shim));
}

}  // namespace shadow_tls

namespace shadow_tls_plugin {

koru_common::Result<Options, TransportError> parse_opts(std::string_view text) {
  static constexpr std::string_view kName = "shadow-tls";
  Options out;
  std::optional<std::string> version;
  std::optional<std::string> cert, key;
  bool have_host = false;
  for (auto& [k, v] : plugin_opts::split(text)) {
    if (k == "host") {
      out.host = v;
      have_host = !v.empty();
    } else if (k == "password") {
      out.password.assign(v.begin(), v.end());
    } else if (k == "version") {
      version = v;
    } else if (k == "strict-mode") {
      out.strict_mode = plugin_opts::truthy(v);
    } else if (k == "skip-cert-verify") {
      out.tls.skip_cert_verify = plugin_opts::truthy(v);
    } else if (k == "name-cert-verify") {
      if (!v.empty()) out.tls.verify_name = v;
    } else if (k == "certificate") {
      cert = v;
    } else if (k == "private-key") {
      key = v;
    }
  }
  if (!have_host)
    return fail(
        TransportError::config(std::string(kName) + ": missing required 'host' opt (cover server name)"));
  if (!version)
    return fail(TransportError::config(std::string(kName) + ": missing required 'version' opt (1, 2 or 3)"));
  if (*version != "1" && *version != "2" && *version != "3")
    return fail(
        TransportError::config(std::string(kName) + ": 'version' must be 1, 2 or 3, got '" + *version + "'"));
  out.version = (*version)[0] - '0';
  out.tls.sni = out.host;
  if (cert && key && !cert->empty() && !key->empty()) {
    auto load = [](const std::string& value) -> koru_common::Result<std::string, TransportError> {
      auto src = tls::resolve_pem_or_path(value);
      if (!src) return fail(std::move(src.error()));
      if (auto* inline_pem = std::get_if<tls::InlinePem>(&*src)) return inline_pem->text;
      auto bytes = tls::read_pem_file(std::get<std::filesystem::path>(*src));
      if (!bytes) return fail(TransportError::config("shadow-tls: " + bytes.error().message()));
      return std::move(*bytes);
    };
    auto c = load(*cert);
    if (!c) return fail(std::move(c.error()));
    auto k = load(*key);
    if (!k) return fail(std::move(k.error()));
    out.tls.client_cert = tls::ClientCert{std::move(*c), std::move(*k)};
  }
  return out;
}

}  // namespace shadow_tls_plugin

}  // namespace koru_transport
