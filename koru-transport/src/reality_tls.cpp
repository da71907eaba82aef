#include "reality_tls.hpp"

#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>
#include <openssl/aead.h>
#include <openssl/curve25519.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>
#include <openssl/rand.h>

#include <koru_common/crypto/mlkem768.hpp>
#include <koru_common/log.hpp>

#include <koru_common/protocol_clock.hpp>
#include <koru_common/time/clock.hpp>

#include "tls/boring_stream.hpp"

namespace koru_transport::reality_tls {

using koru_common::fail;

namespace {

constexpr std::size_t kSessionIdOffset = 39;
constexpr std::size_t kRandomOffset = 6;

std::string duration_text(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto rest = d - secs;
  if (rest.count() == 0) return fmt::format("{}s", secs.count());
  return fmt::format("{}.{:09}s", secs.count(), rest.count());
}

}  // namespace

koru_common::Result<SealedHello, TransportError> seal_session_id(
    const tls::RealityConfig& config, const reality_hello::ClientHelloInputs& inputs,
    std::span<const std::uint8_t, 32> shared_secret, const reality_hello::RandomSource& random) {
  auto built = reality_hello::build_client_hello(inputs, random);
  if (!built) return fail(std::move(built.error()));
  SealedHello out;
  out.message = std::move(*built);
  const std::uint8_t* client_random = out.message.data() + kRandomOffset;

  static constexpr std::string_view kInfo = "REALITY";
  if (!HKDF(out.auth_key.data(), out.auth_key.size(), EVP_sha256(), shared_secret.data(),
            shared_secret.size(), client_random, 20, reinterpret_cast<const std::uint8_t*>(kInfo.data()),
            kInfo.size()))
    return fail(TransportError::tls("Reality HKDF: " + tls::boring_stream::error_queue_text()));

  const auto now = config.time ? config.time->wall_now() : koru_common::protocol_now();
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < std::chrono::nanoseconds(0))
    return fail(TransportError::tls(
        "system clock before the Unix epoch: " +
        duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(-since_epoch))));
  const auto t =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

  std::array<std::uint8_t, 16> token{0x1A,
                                     0x0A,
                                     0x1F,
                                     0x00,
                                     static_cast<std::uint8_t>(t >> 24),
                                     static_cast<std::uint8_t>(t >> 16),
                                     static_cast<std::uint8_t>(t >> 8),
                                     static_cast<std::uint8_t>(t)};
  std::copy(config.short_id.begin(), config.short_id.end(), token.begin() + 8);

  bssl::ScopedEVP_AEAD_CTX aead;
  if (!EVP_AEAD_CTX_init(aead.get(), EVP_aead_aes_256_gcm(), out.auth_key.data(), out.auth_key.size(),
                         EVP_AEAD_DEFAULT_TAG_LENGTH, nullptr))
    return fail(TransportError::tls("Reality AES-GCM key: " + tls::boring_stream::error_queue_text()));
  std::array<std::uint8_t, 48> sealed{};
  std::size_t sealed_len = 0;
  if (!EVP_AEAD_CTX_seal(aead.get(), sealed.data(), &sealed_len, sealed.size(), client_random + 20, 12,
                         token.data(), token.size(), out.message.data(), out.message.size()))
    return fail(TransportError::tls("Reality session_id seal: " + tls::boring_stream::error_queue_text()));
  if (sealed_len != 32) return fail(TransportError::tls("Reality session_id must be exactly 32 bytes"));
  std::copy(sealed.begin(), sealed.begin() + 32, out.message.begin() + kSessionIdOffset);
  return out;
}

}  // namespace koru_transport::reality_tls


namespace koru_transport::reality_tls {

using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

namespace {

TransportError tls_error(std::string text) { return TransportError::tls(std::move(text)); }

std::string hex4(std::uint16_t v) { return fmt::format("{:04x}", v); }

// A structure shorter than its lengths say, read with the engine's reader.
TransportError truncated() { return tls_error("TLS parser truncated input"); }

std::string record_too_large(std::size_t length) { return "TLS record too large: " + std::to_string(length); }

// Records as this client reads them: its size text, and a stream that ends
// inside a record reads as ended.
constexpr tls13::RecordReading kReading{record_too_large, true};

// A DER element: tag, content, and the position behind it.
bool der_next(std::span<const std::uint8_t> in, std::size_t& pos, std::uint8_t& tag,
              std::span<const std::uint8_t>& content) {
  if (pos + 2 > in.size()) return false;
  tag = in[pos];
  std::size_t len = in[pos + 1];
  std::size_t at = pos + 2;
  if (len & 0x80) {
    const std::size_t n = len & 0x7f;
    if (n < 1 || n > 4 || at + n > in.size()) return false;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = len << 8 | in[at + i];
    at += n;
  }
  if (at + len > in.size() || at + len < at) return false;
  content = in.subspan(at, len);
  pos = at + len;
  return true;
}

std::optional<std::array<std::uint8_t, 32>> ed25519_key_from_spki(std::span<const std::uint8_t> spki) {
  std::size_t pos = 0;
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> alg, key;
  if (!der_next(spki, pos, tag, alg) || tag != 0x30) return std::nullopt;
  std::size_t apos = 0;
  std::span<const std::uint8_t> oid;
  if (!der_next(alg, apos, tag, oid) || tag != 0x06 || oid.size() != 3 || oid[0] != 0x2B || oid[1] != 0x65 ||
      oid[2] != 0x70)
    return std::nullopt;
  if (!der_next(spki, pos, tag, key) || tag != 0x03 || key.size() != 33 || key[0] != 0) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(key.begin() + 1, key.end(), out.begin());
  return out;
}

// The DER of the first certificate of a Certificate message.
koru_common::Result<std::span<const std::uint8_t>, TransportError> first_certificate(
    std::span<const std::uint8_t> message) {
  tls13::Reader c{message, 4};
  auto ctx_len = c.u8();
  if (!ctx_len || !c.bytes(*ctx_len)) return fail(truncated());
  auto list_len = c.u24();
  if (!list_len) return fail(truncated());
  auto list_bytes = c.bytes(*list_len);
  if (!list_bytes) return fail(truncated());
  tls13::Reader list{*list_bytes};
  auto first = list.u24();
  if (!first) return fail(truncated());
  auto der = list.bytes(*first);
  if (!der) return fail(truncated());
  return *der;
}

// Writes all of `bytes` and flushes.
asio::awaitable<koru_common::Result<void, TransportError>> send_all(koru_common::ProxyStream& inner,
                                                                    std::span<const std::uint8_t> bytes) {
  if (auto w = co_await tls13::send_all(inner, bytes); !w) co_return w;
  co_return co_await tls13::flush(inner);
}

struct FlightGuard {
  bool ee = false, cert = false, cv = false;
  koru_common::Result<void, TransportError> admit(std::uint8_t type, std::span<const std::uint8_t> message,
                                                  std::vector<std::uint8_t>& transcript) {
    if (transcript.size() + message.size() > 65536)
      return fail(tls_error("Reality TLS: server flight transcript exceeded 65536 bytes"));
    if (type == 8) {
      if (ee || cert || cv)
        return fail(tls_error("Reality TLS: unexpected EncryptedExtensions in server flight"));
      ee = true;
    } else if (type == 11) {
      if (!ee || cert || cv) return fail(tls_error("Reality TLS: unexpected Certificate in server flight"));
      cert = true;
    } else {
      if (!cert || cv) return fail(tls_error("Reality TLS: unexpected CertificateVerify in server flight"));
      cv = true;
    }
    transcript.insert(transcript.end(), message.begin(), message.end());
    return {};
  }
};

}  // namespace

koru_common::Result<ServerHello, TransportError> parse_server_hello(std::span<const std::uint8_t> sh) {
  auto random = tls13::read_server_hello_head(
      sh, {"invalid ServerHello", "truncated ServerHello",
           "Reality TLS: server selected a non-TLS1.3 legacy version"});
  if (!random) return fail(std::move(random.error()));
  if (*random == tls13::kHelloRetryRandom)
    return fail(tls_error("Reality TLS: HelloRetryRequest is not supported"));
  tls13::Reader p{sh, 38};
  auto sid_len = p.u8();
  if (!sid_len) return fail(truncated());
  auto sid = p.bytes(*sid_len);
  if (!sid) return fail(truncated());
  auto suite_id = p.u16();
  if (!suite_id) return fail(truncated());
  auto compression = p.u8();
  if (!compression) return fail(truncated());
  if (*compression != 0) return fail(tls_error("Reality TLS: invalid ServerHello compression"));
  std::optional<std::uint16_t> version;
  std::optional<std::pair<std::uint16_t, std::vector<std::uint8_t>>> share;
  if (p.remaining() == 0) return fail(tls_error("Reality TLS: server did not negotiate TLS 1.3"));
  auto ext_len = p.u16();
  if (!ext_len) return fail(truncated());
  auto exts = p.bytes(*ext_len);
  if (!exts) return fail(truncated());
  if (exts->empty()) return fail(tls_error("Reality TLS: server did not negotiate TLS 1.3"));
  tls13::Reader e{*exts};
  while (e.remaining() > 0) {
    auto type = e.u16();
    if (!type) return fail(truncated());
    auto len = e.u16();
    if (!len) return fail(truncated());
    auto body = e.bytes(*len);
    if (!body) return fail(truncated());
    if (*type == 43) {
      version = body->size() == 2 ? static_cast<std::uint16_t>((*body)[0] << 8 | (*body)[1]) : 0;
    } else if (*type == 51) {
      tls13::Reader k{*body};
      auto group = k.u16();
      if (!group) return fail(truncated());
      auto key_len = k.u16();
      if (!key_len) return fail(truncated());
      auto key = k.bytes(*key_len);
      if (!key) return fail(truncated());
      if (k.remaining() != 0) return fail(tls_error("Reality TLS: trailing bytes in server key_share"));
      koru_common::log::debug(kTarget, "Reality TLS ServerHello key_share",
                              {{"group", "0x" + hex4(*group)}, {"key_len", key->size()}});
      const std::size_t want = *group == 0x001D ? 32 : *group == 0x11EC ? 1120 : 0;
      if (want == 0)
        return fail(tls_error("Reality TLS: server selected key-share group 0x" + hex4(*group) +
                              "; only X25519 and X25519MLKEM768 are supported"));
      if (key->size() != want)
        return fail(
            tls_error(fmt::format("Reality TLS: server key-share group 0x{} carried {} bytes, expected {}",
                                  hex4(*group), key->size(), want)));
      share = std::make_pair(*group, std::vector<std::uint8_t>(key->begin(), key->end()));
    }
  }
  if (version != 0x0304) return fail(tls_error("Reality TLS: server did not negotiate TLS 1.3"));
  if (!share) return fail(tls_error("Reality TLS: missing key share"));

  ServerHello out;
  out.suite = *suite_id;
  out.session_id.assign(sid->begin(), sid->end());
  out.group = share->first;
  out.key = std::move(share->second);
  return out;
}

namespace {

using HandshakeResult = koru_common::Result<koru_common::ProxyStreamPtr, TransportError>;

asio::awaitable<HandshakeResult> handshake(koru_common::ProxyStreamPtr inner, tls::RealityConfig config,
                                           std::string server_name, std::vector<std::string> alpn,
                                           tls::RealityProfile profile) {
  // 1. Keys.
  std::array<std::uint8_t, 32> priv{}, pub{}, auth_shared{};
  RAND_bytes(priv.data(), priv.size());
  priv[0] &= 0xF8;
  priv[31] = (priv[31] & 0x3F) | 0x40;
  X25519_public_from_private(pub.data(), priv.data());
  if (!X25519(auth_shared.data(), priv.data(), config.public_key.data()))
    co_return fail(tls_error("X25519 ECDH failed"));
  // The hybrid share: an ML-KEM-768 key pair and a second X25519 key.
  struct Hybrid {
    koru_common::crypto::mlkem768::KeyPair kem;
    std::array<std::uint8_t, 32> priv{};
    std::array<std::uint8_t, 32> pub{};
    ~Hybrid() {
      OPENSSL_cleanse(kem.dk.data(), kem.dk.size());
      OPENSSL_cleanse(priv.data(), priv.size());
    }
  };
  std::unique_ptr<Hybrid> hybrid;
  if (config.support_x25519mlkem768) {
    auto kp = koru_common::crypto::mlkem768::generate();
    if (!kp)
      co_return fail(tls_error("ML-KEM-768 keygen: " +
                               std::string(koru_common::crypto::mlkem768::to_string(kp.error()))));
    hybrid = std::make_unique<Hybrid>();
    hybrid->kem = *kp;
    RAND_bytes(hybrid->priv.data(), hybrid->priv.size());
    hybrid->priv[0] &= 0xF8;
    hybrid->priv[31] = (hybrid->priv[31] & 0x3F) | 0x40;
    X25519_public_from_private(hybrid->pub.data(), hybrid->priv.data());
  }
  reality_hello::ClientHelloInputs in;
  in.server_name = server_name;
  in.alpn = alpn;
  RAND_bytes(in.client_random.data(), in.client_random.size());
  in.x25519_public = pub;
  if (hybrid) {
    in.hybrid_encapsulation_key = std::span<const std::uint8_t>(hybrid->kem.ek);
    in.hybrid_x25519_public = hybrid->pub;
  }
  in.profile = profile;

  // 2. ClientHello.
  auto sealed = seal_session_id(config, in, auth_shared);
  OPENSSL_cleanse(auth_shared.data(), auth_shared.size());
  if (!sealed) co_return fail(std::move(sealed.error()));
  const std::vector<std::uint8_t>& hello = sealed->message;
  if (hello.size() > 65535) co_return fail(tls_error("TLS record payload too large"));
  std::vector<std::uint8_t> record = {0x16, 0x03, 0x01};
  tls13::put_u16(record, hello.size());
  record.insert(record.end(), hello.begin(), hello.end());
  if (auto s = co_await send_all(*inner, record); !s) co_return fail(std::move(s.error()));
  std::vector<std::uint8_t> transcript;
  transcript.reserve(4096);
  transcript.insert(transcript.end(), hello.begin(), hello.end());

  // 3. ServerHello record.
  tls13::Record sh_record;
  for (;;) {
    auto r = co_await tls13::read_record(*inner, kReading);
    if (!r) co_return fail(std::move(r.error()));
    if (!*r) co_return fail(tls_error("Reality TLS: EOF while reading ServerHello"));
    if ((*r)->type == 20) continue;
    if ((*r)->type != 22)
      co_return fail(tls_error("Reality TLS: expected handshake record, got " + std::to_string((*r)->type)));
    sh_record = std::move(**r);
    break;
  }
  const auto& sh = sh_record.payload;
  if (sh.size() < 4 || sh[0] != 0x02)
    co_return fail(tls_error("Reality TLS: unexpected plaintext handshake"));
  const std::size_t sh_len = static_cast<std::size_t>(sh[1]) << 16 | sh[2] << 8 | sh[3];
  if (sh_len + 4 != sh.size())
    co_return fail(tls_error("Reality TLS: fragmented plaintext ServerHello is not supported"));

  // 4. ServerHello.
  auto parsed = parse_server_hello(sh);
  if (!parsed) co_return fail(std::move(parsed.error()));
  const std::uint16_t suite_id = parsed->suite;
  const std::size_t sid_len = parsed->session_id.size();
  const auto& sid = parsed->session_id;
  const auto share = std::make_optional(std::make_pair(parsed->group, parsed->key));

  // 5. The echoed session id.
  koru_common::log::debug(kTarget, "Reality TLS received ServerHello",
                          {{"cipher_suite", "0x" + hex4(suite_id)}, {"session_id_len", sid_len}});
  if (sid_len != 32 || !std::equal(sid.begin(), sid.end(), hello.begin() + 39))
    co_return fail(tls_error("Reality TLS: server did not echo ClientHello session_id"));

  // 6. Key exchange.
  std::vector<std::uint8_t> shared;
  if (share->first == 0x11EC) {
    if (!hybrid)
      co_return fail(tls_error("Reality TLS: server picked X25519MLKEM768, which was not offered"));
    if (share->second.size() != 1120)
      co_return fail(tls_error("Reality TLS: malformed X25519MLKEM768 share"));
    auto kem_secret = koru_common::crypto::mlkem768::decapsulate(
        hybrid->kem.dk, std::span<const std::uint8_t>(share->second).first(1088));
    if (!kem_secret)
      co_return fail(tls_error("ML-KEM-768 decapsulation: " +
                               std::string(koru_common::crypto::mlkem768::to_string(kem_secret.error()))));
    std::array<std::uint8_t, 32> ecdh{};
    if (!X25519(ecdh.data(), hybrid->priv.data(), share->second.data() + 1088))
      co_return fail(tls_error("X25519 ECDH failed"));
    shared.assign(kem_secret->begin(), kem_secret->end());
    shared.insert(shared.end(), ecdh.begin(), ecdh.end());
    OPENSSL_cleanse(kem_secret->data(), kem_secret->size());
    OPENSSL_cleanse(ecdh.data(), ecdh.size());
    hybrid.reset();
  } else {
    shared.resize(32);
    if (!X25519(shared.data(), priv.data(), share->second.data()))
      co_return fail(tls_error("X25519 ECDH failed"));
    hybrid.reset();
  }

  // 7. Suite.
  transcript.insert(transcript.end(), sh.begin(), sh.end());
  auto suite = tls13::suite_from_u16(suite_id);
  if (!suite) co_return fail(tls_error("Reality TLS: unsupported cipher suite 0x" + hex4(suite_id)));
  const EVP_MD* md = tls13::suite_hash(*suite);

  // 8. Handshake secrets.
  tls13::HandshakeSecrets secrets = tls13::handshake_key_schedule(*suite, shared, transcript);
  OPENSSL_cleanse(shared.data(), shared.size());
  tls13::RecordLayer& server_hs_keys = secrets.server;
  tls13::RecordLayer& client_hs_keys = secrets.client;

  // 9-11. The encrypted flight.
  FlightGuard guard;
  tls13::HandshakeBuffer buffer;
  std::optional<std::vector<std::uint8_t>> leaf;
  bool finished = false;
  while (!finished) {
    auto r = co_await tls13::read_record(*inner, kReading);
    if (!r) co_return fail(std::move(r.error()));
    if (!*r) co_return fail(tls_error("Reality TLS: EOF during encrypted handshake"));
    tls13::Record& rec = **r;
    if (rec.type == 20) continue;
    if (rec.type != 23)
      co_return fail(tls_error("Reality TLS: expected encrypted record, got " + std::to_string(rec.type)));
    koru_common::log::debug(kTarget, "Reality TLS decrypting encrypted handshake record",
                            {{"record_version", fmt::format("{:02x}{:02x}", rec.header[1], rec.header[2])},
                             {"record_len", rec.payload.size()}});
    auto opened = open_record(server_hs_keys, rec.header, rec.payload);
    if (!opened) co_return fail(std::move(opened.error()));
    const auto [inner_type, plain_len] = *opened;
    if (inner_type == 21) co_return fail(tls_error("Reality TLS: server alert"));
    if (inner_type != 22) continue;
    // Every record completes the message at the front of the buffer.
    buffer.push(std::span<const std::uint8_t>(rec.payload).first(plain_len));
    std::optional<tls13::HandshakeMessage> next = buffer.pop();
    if (!next) co_return fail(tls_error("Reality TLS: decrypted empty handshake record"));
    for (; next && !finished; next = buffer.pop()) {
      const std::vector<std::uint8_t>& message = next->raw;
      const std::uint8_t type = next->type;
      if (type == 8 || type == 11 || type == 15) {
        if (auto a = guard.admit(type, message, transcript); !a) co_return fail(std::move(a.error()));
        if (type == 11) {
          auto der = first_certificate(message);
          if (!der) co_return fail(std::move(der.error()));
          leaf = std::vector<std::uint8_t>(der->begin(), der->end());
        }
      } else if (type == 4) {
        co_return fail(tls_error("Reality TLS: NewSessionTicket before Finished"));
      } else if (type == 20) {
        if (!guard.ee || !guard.cert || !guard.cv)
          co_return fail(tls_error("Reality TLS: incomplete server handshake"));
        const auto expected = tls13::finished_verify_data(*suite, secrets.server_secret, transcript);
        if (message.size() - 4 != expected.size() ||
            CRYPTO_memcmp(expected.data(), message.data() + 4, expected.size()) != 0)
          co_return fail(tls_error("Reality TLS: server Finished verify_data mismatch"));
        if (!leaf) co_return fail(tls_error("Reality TLS: missing certificate"));
        if (auto v = verify_server_certificate(*leaf, sealed->auth_key); !v)
          co_return fail(std::move(v.error()));
        transcript.insert(transcript.end(), message.begin(), message.end());
        finished = true;
      } else {
        co_return fail(tls_error("Reality TLS: unexpected handshake message " + std::to_string(type)));
      }
    }
  }

  // 12. Application secrets.
  const auto app_hash = tls13::transcript_hash(md, transcript);
  auto server_app =
      tls13::derive_traffic_keys(*suite, tls13::derive_secret(md, secrets.master_secret, "s ap traffic", app_hash));
  auto client_app =
      tls13::derive_traffic_keys(*suite, tls13::derive_secret(md, secrets.master_secret, "c ap traffic", app_hash));

  // 13. Client Finished.
  const auto verify = tls13::finished_verify_data(*suite, secrets.client_secret, transcript);
  std::vector<std::uint8_t> fin = {0x14, 0x00, static_cast<std::uint8_t>(verify.size() >> 8),
                                   static_cast<std::uint8_t>(verify.size())};
  fin.insert(fin.end(), verify.begin(), verify.end());
  std::vector<std::uint8_t> fin_record;
  if (auto s = seal_record(client_hs_keys, 22, fin, fin_record); !s) co_return fail(std::move(s.error()));
  if (auto s = co_await send_all(*inner, fin_record); !s) co_return fail(std::move(s.error()));

  // 14. Established.
  OPENSSL_cleanse(priv.data(), priv.size());
  koru_common::log::debug(kTarget, "Reality TLS handshake complete");
  co_return koru_common::ProxyStreamPtr(
      std::make_unique<tls::RealityStream>(std::move(inner), std::move(server_app), std::move(client_app)));
}

}  // namespace

koru_common::Result<void, TransportError> seal_record(tls13::RecordLayer& keys, std::uint8_t inner_type,
                                                      std::span<const std::uint8_t> plaintext,
                                                      std::vector<std::uint8_t>& out) {
  if (plaintext.size() >= 65519)
    return fail(tls_error("TLS record exceeds u16 length: " + std::to_string(plaintext.size() + 17)));
  if (!keys.seal_into(out, inner_type, plaintext))
    return fail(tls_error("TLS record encrypt: " + tls::boring_stream::error_queue_text()));
  return {};
}

koru_common::Result<std::pair<std::uint8_t, std::size_t>, TransportError> open_record(
    tls13::RecordLayer& keys, std::span<const std::uint8_t, 5> header, std::span<std::uint8_t> body) {
  auto opened = keys.open_in_place(header, body);
  if (opened) return *opened;
  switch (opened.error().failure) {
    case tls13::RecordLayer::OpenFailure::ShortCiphertext:
      return fail(tls_error("TLS ciphertext too short"));
    case tls13::RecordLayer::OpenFailure::Aead:
      return fail(tls_error("TLS record decrypt: " + opened.error().detail));
    case tls13::RecordLayer::OpenFailure::MissingType:
      break;
  }
  return fail(tls_error("TLS inner plaintext missing type"));
}

koru_common::Result<void, TransportError> verify_server_certificate(
    std::span<const std::uint8_t> der, std::span<const std::uint8_t, 32> auth_key) {
  const auto not_ed25519 = [] {
    return fail(tls_error("Reality authentication failed: leaf certificate is not Ed25519"));
  };
  std::size_t pos = 0;
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> cert, tbs, alg, sig;
  if (!der_next(der, pos, tag, cert) || tag != 0x30) return not_ed25519();
  std::size_t cpos = 0;
  if (!der_next(cert, cpos, tag, tbs) || tag != 0x30) return not_ed25519();
  if (!der_next(cert, cpos, tag, alg)) return not_ed25519();
  if (!der_next(cert, cpos, tag, sig) || tag != 0x03 || sig.empty() || sig[0] != 0) return not_ed25519();
  std::vector<std::pair<std::uint8_t, std::span<const std::uint8_t>>> elements;
  std::size_t tpos = 0;
  while (tpos < tbs.size()) {
    std::span<const std::uint8_t> content;
    if (!der_next(tbs, tpos, tag, content)) return not_ed25519();
    elements.emplace_back(tag, content);
  }
  const std::size_t spki_index = !elements.empty() && elements[0].first == 0xA0 ? 6 : 5;
  if (elements.size() <= spki_index || elements[spki_index].first != 0x30) return not_ed25519();
  const auto key = ed25519_key_from_spki(elements[spki_index].second);
  if (!key) return not_ed25519();
  std::array<std::uint8_t, 64> mac{};
  unsigned mac_len = 0;
  HMAC(EVP_sha512(), auth_key.data(), auth_key.size(), key->data(), key->size(), mac.data(), &mac_len);
  const auto signature = sig.subspan(1);
  if (signature.size() != 64 || !std::equal(signature.begin(), signature.end(), mac.begin()))
    return fail(tls_error("Reality authentication failed: certificate signature HMAC mismatch"));
  return {};
}

asio::awaitable<StreamResult> connect(koru_common::ProxyStreamPtr inner, const tls::RealityConfig& config,
                                      std::string server_name, std::vector<std::string> alpn,
                                      tls::RealityProfile profile, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The limit runs on the configuration's clock (the steady one without).
  const std::shared_ptr<koru_common::time::TimeSource> time =
      config.time ? config.time : koru_common::time::steady_time_source();
  const auto at = koru_common::time::deadline_after(time->now(), limit);
  auto outcome =
      co_await (handshake(std::move(inner), config, std::move(server_name), std::move(alpn), profile) ||
                koru_common::time::sleep_until(*time, at));
  if (outcome.index() == 1) co_return fail(tls_error("Reality TLS: handshake did not complete within 10s"));
  co_return std::move(std::get<0>(outcome));
}

}  // namespace koru_transport::reality_tls

namespace koru_transport::tls {

using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

asio::awaitable<IoResult<void>> RealityStream::drain() {
  if (failed_) co_return fail(*failed_);
  auto d = co_await pending_.drain(*inner_, "reality tls");
  if (!d) {
    // A failed stream drops its ciphertext: nothing is sent twice.
    failed_ = d.error().kind() == IoErrorKind::WriteZero
                  ? IoError(IoErrorKind::WriteZero, "reality tls: zero write")
                  : d.error();
    pending_.clear();
    co_return fail(*failed_);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> RealityStream::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  // A request written without a flush goes out before the read waits.
  if (pending_output() > 0) {
    auto d = co_await drain();
    if (!d) co_return fail(std::move(d.error()));
  }
  for (;;) {
    if (window_start_ < window_end_) {
      const std::size_t n = std::min(buf.size(), window_end_ - window_start_);
      std::copy_n(body_.begin() + static_cast<std::ptrdiff_t>(window_start_), n, buf.begin());
      window_start_ += n;
      co_return n;
    }
    if (raw_read_) {
      auto n = co_await inner_->read(buf);
      co_return n;
    }
    while (header_got_ < 5) {
      auto n = co_await inner_->read(std::span(header_.data() + header_got_, 5 - header_got_));
      if (!n) co_return fail(std::move(n.error()));
      if (*n == 0) co_return std::size_t{0};
      header_got_ += *n;
      if (header_got_ == 5) {
        const std::size_t len = static_cast<std::size_t>(header_[3]) << 8 | header_[4];
        if (len > 18432)
          co_return fail(IoError(IoErrorKind::InvalidData, "TLS record too large: " + std::to_string(len)));
        body_.resize(len);
        body_got_ = 0;
      }
    }
    while (body_got_ < body_.size()) {
      auto n = co_await inner_->read(std::span(body_.data() + body_got_, body_.size() - body_got_));
      if (!n) co_return fail(std::move(n.error()));
      if (*n == 0) co_return std::size_t{0};
      body_got_ += *n;
    }
    header_got_ = 0;
    if (header_[0] != 23) continue;
    auto opened = reality_tls::open_record(read_, header_, body_);
    if (!opened) co_return fail(opened.error().into_io_error());
    const auto [type, len] = *opened;
    if (type == 21) co_return std::size_t{0};
    if (type != 23) continue;
    window_start_ = 0;
    window_end_ = len;
  }
}

asio::awaitable<IoResult<std::size_t>> RealityStream::write(std::span<const std::uint8_t> data) {
  if (pending_output() > 0 || failed_) {
    auto d = co_await drain();
    if (!d) co_return fail(std::move(d.error()));
  }
  if (data.empty()) co_return std::size_t{0};
  if (raw_write_) {
    auto n = co_await inner_->write(data);
    co_return n;
  }
  const std::size_t taken = std::min<std::size_t>(data.size(), 65536);
  std::vector<std::uint8_t> records;
  records.reserve(taken + 22 * (taken / 16384 + 1));
  for (std::size_t off = 0; off < taken; off += 16384) {
    const std::size_t n = std::min<std::size_t>(16384, taken - off);
    if (auto s = reality_tls::seal_record(write_, 23, data.subspan(off, n), records); !s)
      co_return fail(s.error().into_io_error());
  }
  pending_.push(std::move(records));
  auto d = co_await drain();
  if (!d) co_return fail(std::move(d.error()));
  co_return taken;
}

asio::awaitable<IoResult<void>> RealityStream::flush() {
  auto d = co_await drain();
  if (!d) co_return d;
  auto f = co_await inner_->flush();
  co_return f;
}

asio::awaitable<IoResult<void>> RealityStream::shutdown() {
  auto d = co_await drain();
  if (!d) co_return d;
  auto s = co_await inner_->shutdown();
  co_return s;
}

}  // namespace koru_transport::tls
