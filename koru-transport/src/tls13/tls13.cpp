#include "tls13/tls13.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/bytestring.h>
#include <openssl/curve25519.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hkdf.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>
#include <openssl/nid.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tls/boring_backend.hpp"
#include "tls/boring_stream.hpp"

namespace koru_transport::tls13 {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

namespace {

std::string lib_error() { return tls::boring_stream::error_queue_text(); }

std::string hex4(std::uint16_t v) { return fmt::format("{:04x}", v); }

}  // namespace

TransportError tls_error(std::string text) { return TransportError::tls(std::move(text)); }

// ---- records ----

asio::awaitable<Result<std::optional<Record>>> read_record(koru_common::ProxyStream& stream,
                                                           RecordReading reading) {
  // The record-level streams' reader gathers the record; what it reports is
  // told apart by where the record stood when it stopped.
  static constexpr std::string_view kLabel = "tls13";
  static const std::string kEndInside = std::string(kLabel) + ": EOF mid-record";
  record_io::RecordBuffer buffer;
  std::optional<TransportError> refused;
  const record_io::HeaderCheck check = [&](std::span<const std::uint8_t, 5> header) -> IoResult<void> {
    const std::size_t len = static_cast<std::size_t>(header[3]) << 8 | header[4];
    if (len <= kMaxRecordPayload) return {};
    refused = tls_error(reading.too_large ? reading.too_large(len)
                                          : "tls13: record too large " + std::to_string(len));
    return fail(IoError(IoErrorKind::InvalidData, "record too large"));
  };
  auto got = co_await record_io::read_record(stream, buffer, nullptr, check, kLabel);
  if (refused) co_return fail(std::move(*refused));
  if (!got) {
    IoError& error = got.error();
    // Before a whole header, an ending stream is no record.
    if (buffer.bytes.size() < 5 && error.kind() == IoErrorKind::UnexpectedEof)
      co_return std::optional<Record>{};
    if (error.kind() == IoErrorKind::UnexpectedEof && error.message() == kEndInside) {
      if (reading.end_inside_record) co_return std::optional<Record>{};
      co_return fail(TransportError::io(IoError(IoErrorKind::UnexpectedEof, "early eof")));
    }
    co_return fail(TransportError::io(std::move(error)));
  }
  if (!*got) co_return std::optional<Record>{};
  Record r;
  std::copy_n(buffer.bytes.begin(), 5, r.header.begin());
  r.type = r.header[0];
  r.version = static_cast<std::uint16_t>(r.header[1] << 8 | r.header[2]);
  r.payload.assign(buffer.bytes.begin() + 5, buffer.bytes.end());
  co_return std::optional<Record>(std::move(r));
}

asio::awaitable<Result<Bytes>> read_plaintext_handshake(koru_common::ProxyStream& stream, std::uint32_t& ccs,
                                                        std::uint8_t expected) {
  Bytes buf;
  buf.reserve(1024);
  for (;;) {
    auto r = co_await read_record(stream);
    if (!r) co_return fail(std::move(r.error()));
    if (!*r) co_return fail(tls_error("tls13: EOF reading ServerHello"));
    Record& rec = **r;
    if (rec.type == 22) {
      buf.insert(buf.end(), rec.payload.begin(), rec.payload.end());
      if (buf.size() > kMaxHandshakeBytes) co_return fail(tls_error("tls13: oversized plaintext handshake"));
      if (buf.size() >= 4) {
        if (buf[0] != expected) co_return fail(tls_error("tls13: unexpected plaintext handshake"));
        const std::size_t total = (static_cast<std::size_t>(buf[1]) << 16 | buf[2] << 8 | buf[3]) + 4;
        if (buf.size() == total) co_return buf;
        if (buf.size() > total) co_return fail(tls_error("tls13: unexpected plaintext handshake"));
      }
    } else if (rec.type == 20) {
      if (++ccs > kMaxCcs) co_return fail(tls_error("restls: too many CCS records in server flight"));
    } else {
      co_return fail(tls_error("tls13: expected handshake record, got " + std::to_string(rec.type)));
    }
  }
}

asio::awaitable<Result<void>> send_all(koru_common::ProxyStream& stream,
                                       std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await stream.write(bytes);
    if (!n) co_return fail(TransportError::io(std::move(n.error())));
    if (*n == 0) co_return fail(TransportError::io(IoError::from_kind(IoErrorKind::WriteZero)));
    bytes = bytes.subspan(*n);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> flush(koru_common::ProxyStream& stream) {
  auto f = co_await stream.flush();
  if (!f) co_return fail(TransportError::io(std::move(f.error())));
  co_return Result<void>{};
}

// ---- parsing and building ----

Result<void> Reader::need(std::size_t n) {
  if (pos_ + n < pos_) return fail(tls_error("tls13: parser overflow"));
  if (pos_ + n > in_.size()) return fail(tls_error("tls13: truncated input"));
  return {};
}
Result<std::uint8_t> Reader::u8() {
  if (auto ok = need(1); !ok) return fail(std::move(ok.error()));
  return in_[pos_++];
}
Result<std::uint16_t> Reader::u16() {
  if (auto ok = need(2); !ok) return fail(std::move(ok.error()));
  const auto v = static_cast<std::uint16_t>(in_[pos_] << 8 | in_[pos_ + 1]);
  pos_ += 2;
  return v;
}
Result<std::uint32_t> Reader::u24() {
  if (auto ok = need(3); !ok) return fail(std::move(ok.error()));
  const auto v = static_cast<std::uint32_t>(in_[pos_]) << 16 | in_[pos_ + 1] << 8 | in_[pos_ + 2];
  pos_ += 3;
  return v;
}
Result<std::span<const std::uint8_t>> Reader::bytes(std::size_t n) {
  if (auto ok = need(n); !ok) return fail(std::move(ok.error()));
  auto out = in_.subspan(pos_, n);
  pos_ += n;
  return out;
}

void put_u8(Bytes& out, std::size_t v) { out.push_back(static_cast<std::uint8_t>(v)); }
void put_u16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_u24(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  put_u16(out, v & 0xFFFF);
}

void push_extension(Bytes& block, std::uint16_t type, std::span<const std::uint8_t> data) {
  put_u16(block, type);
  put_u16(block, data.size());
  block.insert(block.end(), data.begin(), data.end());
}

Result<Bytes> server_name_extension(std::string_view name) {
  if (name.size() > 65535) return fail(TransportError::config("tls13: SNI too long"));
  Bytes out;
  put_u16(out, name.size() + 3);
  put_u8(out, 0);
  put_u16(out, name.size());
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

Result<Bytes> alpn_extension(const std::vector<std::string>& ids) {
  Bytes list;
  for (const auto& id : ids) {
    if (id.size() > 255) return fail(TransportError::config("tls13: ALPN id too long"));
    put_u8(list, id.size());
    list.insert(list.end(), id.begin(), id.end());
  }
  Bytes out;
  put_u16(out, list.size());
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

ClientHelloMessage build_client_hello_body(std::span<const std::uint8_t, 32> random,
                                           std::span<const std::uint8_t, 32> session_id,
                                           const std::vector<std::uint16_t>& suites, const Bytes& sni_ext,
                                           const Bytes* alpn_ext, bool session_ticket,
                                           const std::vector<KeyShare>& shares) {
  Bytes body;
  body.reserve(512);
  put_u16(body, 0x0303);
  body.insert(body.end(), random.begin(), random.end());
  put_u8(body, 32);
  body.insert(body.end(), session_id.begin(), session_id.end());
  put_u8(body, 0);
  put_u8(body, suites.size() * 2);
  for (auto s : suites) put_u16(body, s);
  put_u8(body, 1);
  put_u8(body, 0);

  Bytes ext;
  push_extension(ext, 0, sni_ext);
  Bytes groups;
  put_u16(groups, shares.size() * 2);
  for (const auto& k : shares) put_u16(groups, k.group());
  push_extension(ext, 10, groups);
  static constexpr std::uint8_t kPointFormats[] = {0x01, 0x00};
  push_extension(ext, 11, kPointFormats);
  static constexpr std::uint16_t kSigAlgs[] = {0x0403, 0x0804, 0x0401, 0x0503,
                                               0x0805, 0x0501, 0x0807, 0x0806};
  Bytes sig;
  put_u16(sig, sizeof kSigAlgs);
  for (auto s : kSigAlgs) put_u16(sig, s);
  push_extension(ext, 13, sig);
  if (alpn_ext != nullptr) push_extension(ext, 16, *alpn_ext);
  if (session_ticket) push_extension(ext, 35, {});
  static constexpr std::uint8_t kVersions[] = {0x02, 0x03, 0x04};
  push_extension(ext, 43, kVersions);
  static constexpr std::uint8_t kPskModes[] = {0x01, 0x01};
  push_extension(ext, 45, kPskModes);
  Bytes entries;
  for (const auto& k : shares) {
    put_u16(entries, k.group());
    put_u16(entries, k.public_key().size());
    entries.insert(entries.end(), k.public_key().begin(), k.public_key().end());
  }
  Bytes ks;
  put_u16(ks, entries.size());
  ks.insert(ks.end(), entries.begin(), entries.end());
  push_extension(ext, 51, ks);

  put_u16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());

  ClientHelloMessage out;
  out.message.reserve(body.size() + 4);
  put_u8(out.message, 1);
  put_u24(out.message, body.size());
  out.message.insert(out.message.end(), body.begin(), body.end());
  std::copy(session_id.begin(), session_id.end(), out.session_id.begin());
  out.suites = suites;
  return out;
}

Result<ClientHelloMessage> build_client_hello(std::string_view server_name,
                                              std::span<const std::uint8_t, 32> random,
                                              std::span<const std::uint8_t, 32> session_id,
                                              const std::vector<std::uint16_t>& suites,
                                              const std::vector<std::string>& alpn, bool session_ticket,
                                              const std::vector<KeyShare>& shares) {
  auto sni = server_name_extension(server_name);
  if (!sni) return fail(std::move(sni.error()));
  std::optional<Bytes> alpn_ext;
  if (!alpn.empty()) {
    auto a = alpn_extension(alpn);
    if (!a) return fail(std::move(a.error()));
    alpn_ext = std::move(*a);
  }
  return build_client_hello_body(random, session_id, suites, *sni, alpn_ext ? &*alpn_ext : nullptr,
                                 session_ticket, shares);
}

// ---- key shares ----

Result<KeyShare> KeyShare::generate(std::uint16_t group) {
  KeyShare k;
  k.group_ = group;
  if (group == 29) {
    RAND_bytes(k.scalar_.data(), k.scalar_.size());
    k.scalar_[0] &= 248;
    k.scalar_[31] = static_cast<std::uint8_t>((k.scalar_[31] & 63) | 64);
    k.public_.resize(32);
    X25519_public_from_private(k.public_.data(), k.scalar_.data());
    return k;
  }
  const int nid = group == 23 ? NID_X9_62_prime256v1 : NID_secp384r1;
  k.ec_.reset(EC_KEY_new_by_curve_name(nid));
  if (!k.ec_) return fail(tls_error("tls13: ec group: " + lib_error()));
  if (!EC_KEY_generate_key(k.ec_.get())) return fail(tls_error("tls13: ec generate: " + lib_error()));
  const std::size_t len =
      EC_POINT_point2oct(EC_KEY_get0_group(k.ec_.get()), EC_KEY_get0_public_key(k.ec_.get()),
                         POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
  if (len == 0) return fail(tls_error("tls13: ec pubkey: " + lib_error()));
  k.public_.resize(len);
  EC_POINT_point2oct(EC_KEY_get0_group(k.ec_.get()), EC_KEY_get0_public_key(k.ec_.get()),
                     POINT_CONVERSION_UNCOMPRESSED, k.public_.data(), len, nullptr);
  return k;
}

Result<Bytes> KeyShare::agree(std::span<const std::uint8_t> server) const {
  if (group_ == 29) {
    if (server.size() != 32) return fail(tls_error("tls13: bad X25519 share"));
    Bytes out(32);
    if (!X25519(out.data(), scalar_.data(), server.data())) return fail(tls_error("tls13: X25519 low-order"));
    return out;
  }
  const EC_GROUP* g = EC_KEY_get0_group(ec_.get());
  bssl::UniquePtr<EC_POINT> point(EC_POINT_new(g));
  if (!point || !EC_POINT_oct2point(g, point.get(), server.data(), server.size(), nullptr))
    return fail(tls_error("tls13: bad EC share: " + lib_error()));
  Bytes out((EC_GROUP_get_degree(g) + 7) / 8);
  const int n = ECDH_compute_key(out.data(), out.size(), point.get(), ec_.get(), nullptr);
  if (n <= 0) return fail(tls_error("tls13: derive: " + lib_error()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// ---- ServerHello ----

Result<std::array<std::uint8_t, 32>> read_server_hello_head(std::span<const std::uint8_t> m,
                                                            const ServerHelloHeadTexts& texts) {
  if (m.size() <= 41 || m[0] != 2) return fail(tls_error(std::string(texts.invalid)));
  if ((static_cast<std::size_t>(m[1]) << 16 | m[2] << 8 | m[3]) + 4 != m.size())
    return fail(tls_error(std::string(texts.truncated)));
  if (m[4] != 3 || m[5] != 3) return fail(tls_error(std::string(texts.legacy_version)));
  std::array<std::uint8_t, 32> random{};
  std::copy(m.begin() + 6, m.begin() + 38, random.begin());
  return random;
}

Result<ServerHello> parse_server_hello(std::span<const std::uint8_t> m) {
  auto head = read_server_hello_head(
      m, {"tls13: invalid ServerHello", "tls13: truncated ServerHello", "tls13: non-TLS1.3 legacy version"});
  if (!head) return fail(std::move(head.error()));
  ServerHello out;
  out.random = *head;
  if (out.random == kHelloRetryRandom) return fail(tls_error("tls13: HelloRetryRequest is not supported"));
  Reader r(m, 38);
  auto sid_len = r.u8();
  if (!sid_len) return fail(std::move(sid_len.error()));
  if (m.size() - 4 < 35u + *sid_len) return fail(tls_error("tls13: truncated input"));
  auto sid = r.bytes(*sid_len);
  if (!sid) return fail(std::move(sid.error()));
  out.session_id.assign(sid->begin(), sid->end());
  auto suite = r.u16();
  if (!suite) return fail(std::move(suite.error()));
  out.suite = *suite;
  auto comp = r.u8();
  if (!comp) return fail(std::move(comp.error()));
  if (*comp != 0) return fail(tls_error("tls13: SH compression != 0"));
  auto ext_len = r.u16();
  if (!ext_len) return fail(std::move(ext_len.error()));
  auto block = r.bytes(*ext_len);
  if (!block) return fail(std::move(block.error()));
  bool tls13 = false;
  bool have_share = false;
  Reader e(*block);
  while (e.remaining() > 0) {
    auto type = e.u16();
    if (!type) return fail(std::move(type.error()));
    auto len = e.u16();
    if (!len) return fail(std::move(len.error()));
    auto data = e.bytes(*len);
    if (!data) return fail(std::move(data.error()));
    switch (*type) {
      case 43:
        tls13 = data->size() == 2 && (*data)[0] == 3 && (*data)[1] == 4;
        break;
      case 51: {
        Reader k(*data);
        auto group = k.u16();
        if (!group) return fail(std::move(group.error()));
        auto klen = k.u16();
        if (!klen) return fail(std::move(klen.error()));
        auto key = k.bytes(*klen);
        if (!key) return fail(std::move(key.error()));
        out.group = *group;
        out.key.assign(key->begin(), key->end());
        have_share = true;
        break;
      }
      case 5:
      case 16:
      case 18:
      case 23:
      case 35:
      case 65281:
        return fail(tls_error("tls13: forbidden ServerHello extension " + std::to_string(*type)));
      default:
        break;
    }
  }
  if (!tls13) return fail(tls_error("tls13: server did not negotiate TLS 1.3"));
  if (!have_share) return fail(tls_error("tls13: missing ServerHello key_share"));
  return out;
}

Result<CipherSuite> suite_from_u16(std::uint16_t code) {
  switch (code) {
    case 0x1301:
      return CipherSuite::Aes128GcmSha256;
    case 0x1302:
      return CipherSuite::Aes256GcmSha384;
    case 0x1303:
      return CipherSuite::ChaCha20Poly1305Sha256;
    default:
      return fail(tls_error("tls13: unsupported cipher suite 0x" + hex4(code)));
  }
}

const EVP_MD* suite_hash(CipherSuite s) {
  return s == CipherSuite::Aes256GcmSha384 ? EVP_sha384() : EVP_sha256();
}
std::size_t suite_key_len(CipherSuite s) { return s == CipherSuite::Aes128GcmSha256 ? 16 : 32; }
const EVP_AEAD* suite_aead(CipherSuite s) {
  switch (s) {
    case CipherSuite::Aes128GcmSha256:
      return EVP_aead_aes_128_gcm();
    case CipherSuite::Aes256GcmSha384:
      return EVP_aead_aes_256_gcm();
    default:
      return EVP_aead_chacha20_poly1305();
  }
}

// ---- key schedule ----

Bytes transcript_hash(const EVP_MD* md, std::span<const std::uint8_t> data) {
  Bytes out(EVP_MD_size(md));
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

Bytes hkdf_extract(const EVP_MD* md, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  Bytes out(EVP_MAX_MD_SIZE);
  std::size_t len = 0;
  HKDF_extract(out.data(), &len, md, ikm.data(), ikm.size(), salt.data(), salt.size());
  out.resize(len);
  return out;
}

Bytes hkdf_expand_label(const EVP_MD* md, std::span<const std::uint8_t> secret, std::string_view label,
                        std::span<const std::uint8_t> context, std::size_t length) {
  if (length >= 255 * EVP_MD_size(md)) std::abort();  // HKDF too long: a programming error
  Bytes info;
  put_u16(info, length);
  put_u8(info, 6 + label.size());
  for (char c : std::string_view("tls13 ")) info.push_back(static_cast<std::uint8_t>(c));
  for (char c : label) info.push_back(static_cast<std::uint8_t>(c));
  put_u8(info, context.size());
  info.insert(info.end(), context.begin(), context.end());
  Bytes out(length);
  HKDF_expand(out.data(), length, md, secret.data(), secret.size(), info.data(), info.size());
  return out;
}

Bytes derive_secret(const EVP_MD* md, std::span<const std::uint8_t> secret, std::string_view label,
                    std::span<const std::uint8_t> context) {
  return hkdf_expand_label(md, secret, label, context, EVP_MD_size(md));
}

RecordLayer::RecordLayer(CipherSuite suite, Bytes secret) : suite_(suite), secret_(std::move(secret)) {
  derive();
}

void RecordLayer::derive() {
  const EVP_MD* md = suite_hash(suite_);
  key_ = hkdf_expand_label(md, secret_, "key", {}, suite_key_len(suite_));
  const auto iv = hkdf_expand_label(md, secret_, "iv", {}, 12);
  std::copy(iv.begin(), iv.end(), iv_.begin());
  seq_ = 0;
  EVP_AEAD_CTX* ctx = EVP_AEAD_CTX_new(suite_aead(suite_), key_.data(), key_.size(), 16);
  if (ctx == nullptr) {
    ERR_clear_error();
    aead_.reset();  // seal and open then fail with the library's text
    return;
  }
  aead_ = std::shared_ptr<const EVP_AEAD_CTX>(ctx, [](const EVP_AEAD_CTX* c) {
    EVP_AEAD_CTX_free(const_cast<EVP_AEAD_CTX*>(c));
  });
}

std::array<std::uint8_t, 12> RecordLayer::nonce() const {
  auto n = iv_;
  for (int i = 0; i < 8; ++i) n[4 + i] ^= static_cast<std::uint8_t>(seq_ >> (56 - 8 * i));
  return n;
}

RecordLayer derive_traffic_keys(CipherSuite suite, std::span<const std::uint8_t> secret) {
  return RecordLayer(suite, Bytes(secret.begin(), secret.end()));
}

bool RecordLayer::seal_into(Bytes& out, std::uint8_t type, std::span<const std::uint8_t> plaintext) {
  const std::size_t len = plaintext.size() + 17;
  const std::size_t at = out.size();
  out.resize(at + 5 + len);
  std::uint8_t* record = out.data() + at;
  record[0] = 23;
  record[1] = 3;
  record[2] = 3;
  record[3] = static_cast<std::uint8_t>(len >> 8);
  record[4] = static_cast<std::uint8_t>(len);
  const auto n = nonce();
  // The plaintext is encrypted from the caller's bytes straight into the
  // record; the inner type goes in as the extra byte before the tag.
  std::size_t tag_len = 0;
  if (!aead_ || !EVP_AEAD_CTX_seal_scatter(aead_.get(), record + 5, record + 5 + plaintext.size(), &tag_len,
                                           17, n.data(), n.size(), plaintext.data(), plaintext.size(), &type,
                                           1, record, 5) ||
      tag_len != 17) {
    out.resize(at);
    return false;
  }
  ++seq_;
  return true;
}

Result<Bytes> RecordLayer::seal(std::uint8_t type, std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > 65518) return fail(tls_error("tls13: record too large"));
  Bytes out;
  out.reserve(plaintext.size() + 22);
  if (!seal_into(out, type, plaintext)) return fail(tls_error("tls13: seal: " + lib_error()));
  return out;
}

Result<std::pair<std::uint8_t, Bytes>> RecordLayer::open(std::span<const std::uint8_t, 5> header,
                                                         std::span<const std::uint8_t> payload) {
  if (payload.size() < 16) return fail(tls_error("tls13: short ciphertext"));
  const auto n = nonce();
  Bytes plain(payload.size());
  std::size_t len = 0;
  const bool ok = aead_ && EVP_AEAD_CTX_open(aead_.get(), plain.data(), &len, plain.size(), n.data(),
                                             n.size(), payload.data(), payload.size(), header.data(),
                                             header.size());
  if (!ok) {
    ERR_clear_error();
    return fail(tls_error("tls13: open: aead error"));
  }
  ++seq_;
  while (len > 0 && plain[len - 1] == 0) --len;
  if (len == 0) return fail(tls_error("tls13: missing inner type"));
  const std::uint8_t type = plain[len - 1];
  plain.resize(len - 1);
  return std::make_pair(type, std::move(plain));
}

koru_common::Result<std::pair<std::uint8_t, std::size_t>, RecordLayer::OpenError> RecordLayer::open_in_place(
    std::span<const std::uint8_t, 5> header, std::span<std::uint8_t> payload) {
  if (payload.size() < 16) return fail(OpenError{OpenFailure::ShortCiphertext, {}});
  const auto n = nonce();
  std::size_t len = 0;
  if (!aead_ || !EVP_AEAD_CTX_open(aead_.get(), payload.data(), &len, payload.size(), n.data(), n.size(),
                                   payload.data(), payload.size(), header.data(), header.size()))
    return fail(OpenError{OpenFailure::Aead, lib_error()});
  ++seq_;
  while (len > 0 && payload[len - 1] == 0) --len;
  if (len == 0) return fail(OpenError{OpenFailure::MissingType, {}});
  return std::make_pair(payload[len - 1], len - 1);
}

std::optional<std::pair<std::uint8_t, Bytes>> RecordLayer::open_record(std::span<const std::uint8_t> record) {
  if (record.size() < 5) return std::nullopt;
  auto r = open(record.first<5>(), record.subspan(5));
  if (!r) return std::nullopt;
  return std::move(*r);
}

Bytes CoverRecordLayer::seal_application_data(std::span<const std::uint8_t> data) {
  Bytes out;
  out.reserve(data.size() + (data.size() / 16384 + 1) * record_overhead());
  for (std::size_t off = 0; off < data.size(); off += 16384)
    if (!seal_into(out, 23, data.subspan(off, std::min<std::size_t>(16384, data.size() - off)))) break;
  return out;
}

Bytes CoverRecordLayer::close_notify() {
  static constexpr std::uint8_t kAlert[] = {1, 0};
  Bytes out;
  out.reserve(2 + record_overhead());
  if (!seal_into(out, 21, kAlert)) return {};
  return out;
}

void RecordLayer::update_keys() {
  secret_ =
      hkdf_expand_label(suite_hash(suite_), secret_, "traffic upd", {}, EVP_MD_size(suite_hash(suite_)));
  derive();
}

std::optional<Bytes> RecordLayer::key_update_record() {
  static constexpr std::uint8_t kKeyUpdate[] = {0x18, 0, 0, 1, 0};
  auto r = seal(22, kKeyUpdate);
  if (!r) return std::nullopt;
  update_keys();
  return std::move(*r);
}

HandshakeSecrets handshake_key_schedule(CipherSuite suite, std::span<const std::uint8_t> shared_secret,
                                        std::span<const std::uint8_t> transcript) {
  const EVP_MD* md = suite_hash(suite);
  const Bytes zeros(EVP_MD_size(md), 0);
  const Bytes empty = transcript_hash(md, {});
  const Bytes early = hkdf_extract(md, zeros, zeros);
  const Bytes derived = derive_secret(md, early, "derived", empty);
  const Bytes handshake = hkdf_extract(md, derived, shared_secret);
  const Bytes th = transcript_hash(md, transcript);
  HandshakeSecrets out;
  out.client_secret = derive_secret(md, handshake, "c hs traffic", th);
  out.server_secret = derive_secret(md, handshake, "s hs traffic", th);
  const Bytes derived2 = derive_secret(md, handshake, "derived", empty);
  out.master_secret = hkdf_extract(md, derived2, zeros);
  out.client = derive_traffic_keys(suite, out.client_secret);
  out.server = derive_traffic_keys(suite, out.server_secret);
  return out;
}

Bytes finished_verify_data(CipherSuite suite, std::span<const std::uint8_t> base_secret,
                           std::span<const std::uint8_t> transcript) {
  const EVP_MD* md = suite_hash(suite);
  const Bytes key = hkdf_expand_label(md, base_secret, "finished", {}, EVP_MD_size(md));
  const Bytes th = transcript_hash(md, transcript);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  HMAC(md, key.data(), key.size(), th.data(), th.size(), out.data(), &len);
  out.resize(len);
  return out;
}

Result<void> verify_server_finished(CipherSuite suite, std::span<const std::uint8_t> server_secret,
                                    std::span<const std::uint8_t> transcript,
                                    std::span<const std::uint8_t> received) {
  const Bytes expected = finished_verify_data(suite, server_secret, transcript);
  if (received.size() != expected.size() ||
      CRYPTO_memcmp(received.data(), expected.data(), expected.size()) != 0)
    return fail(tls_error("tls13: server Finished mismatch"));
  return {};
}

// ---- the server flight ----

std::optional<HandshakeMessage> HandshakeBuffer::pop() {
  if (queue_.size() < 4) return std::nullopt;
  // The header is read where it lies (it may straddle the ring's two runs):
  // copying the queue for it made many small messages cost quadratic time.
  std::uint8_t head[4];
  const auto first = queue_.first_run();
  const auto second = queue_.second_run();
  for (std::size_t i = 0; i < 4; ++i) head[i] = i < first.size() ? first[i] : second[i - first.size()];
  const std::size_t total = (static_cast<std::size_t>(head[1]) << 16 | head[2] << 8 | head[3]) + 4;
  if (queue_.size() < total) return std::nullopt;
  HandshakeMessage m;
  m.type = head[0];
  m.raw.resize(total);
  record_io::ReadBuf out(m.raw);
  record_io::copy_to_read_buf(queue_, out);
  return m;
}

Bytes HandshakeBuffer::take_rest() {
  Bytes out(queue_.size());
  record_io::ReadBuf buf(out);
  record_io::copy_to_read_buf(queue_, buf);
  return out;
}

Result<void> ServerFlight::admit(Bytes& transcript, const HandshakeMessage& m) {
  if (++messages > 32) return fail(tls_error("tls13: server flight exceeded message bound"));
  if (transcript.size() + m.raw.size() > kMaxHandshakeBytes)
    return fail(tls_error("tls13: server flight exceeded transcript bound"));
  const auto body = m.body();
  switch (m.type) {
    case 8:
      if (ee || cert || cv) return fail(tls_error("tls13: duplicate EE"));
      ee = true;
      break;
    case 11: {
      if (!ee || cert || cv) return fail(tls_error("tls13: unexpected Certificate"));
      Reader r(body);
      auto ctx_len = r.u8();
      if (!ctx_len) return fail(std::move(ctx_len.error()));
      if (body.size() <= *ctx_len) return fail(tls_error("tls13: truncated input"));
      if (auto c = r.bytes(*ctx_len); !c) return fail(std::move(c.error()));
      auto list_len = r.u24();
      if (!list_len) return fail(std::move(list_len.error()));
      auto list = r.bytes(*list_len);
      if (!list) return fail(std::move(list.error()));
      std::vector<Bytes> certs;
      Reader l(*list);
      while (l.remaining() > 0) {
        auto n = l.u24();
        if (!n) return fail(std::move(n.error()));
        auto der = l.bytes(*n);
        if (!der) return fail(std::move(der.error()));
        auto en = l.u16();
        if (!en) return fail(std::move(en.error()));
        if (auto x = l.bytes(*en); !x) return fail(std::move(x.error()));
        certs.emplace_back(der->begin(), der->end());
      }
      if (certs.empty()) return fail(tls_error("tls13: empty certificate list"));
      certificates = std::move(certs);
      cert = true;
      break;
    }
    case 13: {
      if (!ee || cert || cv || cr) return fail(tls_error("restls: unexpected CR"));
      if (body.empty()) return fail(tls_error("tls13: truncated input"));
      Reader r(body);
      auto n = r.u8();
      if (!n) return fail(std::move(n.error()));
      auto c = r.bytes(*n);
      if (!c) return fail(std::move(c.error()));
      cr_context.assign(c->begin(), c->end());
      cr = true;
      break;
    }
    case 15: {
      if (!cert || cv) return fail(tls_error("tls13: unexpected CV"));
      Reader r(body);
      auto scheme = r.u16();
      if (!scheme) return fail(std::move(scheme.error()));
      auto n = r.u16();
      if (!n) return fail(std::move(n.error()));
      auto s = r.bytes(*n);
      if (!s) return fail(std::move(s.error()));
      cv_scheme = *scheme;
      cv_signature.assign(s->begin(), s->end());
      cv = true;
      break;
    }
    default:
      return fail(tls_error("tls13: unexpected flight message " + std::to_string(m.type)));
  }
  transcript.insert(transcript.end(), m.raw.begin(), m.raw.end());
  return {};
}

namespace {

bssl::UniquePtr<X509> parse_x509(std::span<const std::uint8_t> der) {
  const std::uint8_t* p = der.data();
  bssl::UniquePtr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (x && p != der.data() + der.size()) x.reset();
  return x;
}

bool set_host(X509_VERIFY_PARAM* param, const std::string& name) {
  if (tls::is_ip_literal(name)) return X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, 0);
  return X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) == 1;
}

std::string verify_reason(X509_STORE_CTX* ctx) {
  const int err = X509_STORE_CTX_get_error(ctx);
  const char* text = err == X509_V_OK ? nullptr : X509_verify_cert_error_string(err);
  return text ? text : "unknown";
}

}  // namespace

Result<void> verify_signature(std::uint16_t scheme, std::span<const std::uint8_t> signature,
                              std::span<const std::uint8_t> leaf, std::span<const std::uint8_t> content) {
  auto cert = parse_x509(leaf);
  if (!cert) return fail(tls_error("tls13: bad leaf cert: " + lib_error()));
  bssl::UniquePtr<EVP_PKEY> key(X509_get_pubkey(cert.get()));
  if (!key) return fail(tls_error("tls13: leaf pubkey: " + lib_error()));
  const EVP_MD* md = nullptr;
  bool pss = false;
  switch (scheme) {
    case 0x0401:
    case 0x0403:
      md = EVP_sha256();
      break;
    case 0x0501:
    case 0x0503:
      md = EVP_sha384();
      break;
    case 0x0601:
    case 0x0603:
      md = EVP_sha512();
      break;
    case 0x0804:
      md = EVP_sha256();
      pss = true;
      break;
    case 0x0805:
      md = EVP_sha384();
      pss = true;
      break;
    case 0x0806:
      md = EVP_sha512();
      pss = true;
      break;
    case 0x0807:
      break;
    default:
      return fail(tls_error("tls13: unsupported CV scheme 0x" + hex4(scheme)));
  }
  bssl::ScopedEVP_MD_CTX ctx;
  EVP_PKEY_CTX* pctx = nullptr;
  if (!EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.get()))
    return fail(tls_error("tls13: CV verifier: " + lib_error()));
  if (pss) {
    if (!EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING))
      return fail(tls_error("tls13: CV pad: " + lib_error()));
    if (!EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, -1)) return fail(tls_error("tls13: CV salt: " + lib_error()));
    if (!EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md)) return fail(tls_error("tls13: CV mgf1: " + lib_error()));
  }
  const int ok =
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), content.data(), content.size());
  if (ok != 1) {
    ERR_clear_error();
    return fail(tls_error("tls13: CertificateVerify mismatch"));
  }
  return {};
}

Result<void> verify_certificate_verify(CipherSuite suite, std::uint16_t scheme,
                                       std::span<const std::uint8_t> signature,
                                       std::span<const std::uint8_t> leaf,
                                       std::span<const std::uint8_t> transcript) {
  switch (scheme) {
    case 0x0403:
    case 0x0503:
    case 0x0804:
    case 0x0805:
    case 0x0806:
    case 0x0807:
      break;
    default:
      return fail(tls_error("restls: CV scheme 0x" + hex4(scheme) + " unoffered or illegal in TLS 1.3"));
  }
  Bytes content(64, 0x20);
  static constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), kContext.begin(), kContext.end());
  content.push_back(0);
  const Bytes th = transcript_hash(suite_hash(suite), transcript);
  content.insert(content.end(), th.begin(), th.end());
  return verify_signature(scheme, signature, leaf, content);
}

Result<void> verify_server_certificates(const CertificateCheck& check, const std::string& name,
                                        const std::vector<Bytes>& certificates) {
  auto leaf = parse_x509(certificates.at(0));
  if (!leaf) return fail(tls_error("tls13: leaf DER: " + lib_error()));
  bssl::UniquePtr<STACK_OF(X509)> chain(sk_X509_new_null());
  if (!chain) return fail(tls_error("tls13: stack: " + lib_error()));
  for (std::size_t i = 1; i < certificates.size(); ++i) {
    auto c = parse_x509(certificates[i]);
    if (!c) return fail(tls_error("tls13: chain DER: " + lib_error()));
    if (!bssl::PushToStack(chain.get(), std::move(c)))
      return fail(tls_error("tls13: chain push: " + lib_error()));
  }
  auto run = [&](X509_STORE* store, std::string_view host_text, std::string_view ctx_text,
                 std::string_view verify_text, std::string_view failed_text) -> Result<void> {
    if (!name.empty() && !set_host(X509_STORE_get0_param(store), name))
      return fail(tls_error(std::string(host_text) + lib_error()));
    bssl::UniquePtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!ctx || !X509_STORE_CTX_init(ctx.get(), store, leaf.get(), chain.get()))
      return fail(tls_error(std::string(ctx_text) + lib_error()));
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    const int r = X509_verify_cert(ctx.get());
    if (r < 0) return fail(tls_error(std::string(verify_text) + lib_error()));
    if (r != 1) {
      const std::string reason = verify_reason(ctx.get());
      ERR_clear_error();
      return fail(tls_error(std::string(failed_text) + reason));
    }
    return {};
  };

  if (check.pin) {
    std::optional<std::size_t> match;
    for (std::size_t i = 0; i < certificates.size() && !match; ++i) {
      std::array<std::uint8_t, 32> d{};
      SHA256(certificates[i].data(), certificates[i].size(), d.data());
      if (CRYPTO_memcmp(d.data(), check.pin->data(), 32) == 0) match = i;
    }
    if (!match) return fail(tls_error("tls13: certificate fingerprint mismatch"));
    if (*match == 0) return {};
    auto root = parse_x509(certificates[*match]);
    if (!root) return fail(tls_error("tls13: pinned cert DER: " + lib_error()));
    bssl::UniquePtr<X509_STORE> store(X509_STORE_new());
    if (!store) return fail(tls_error("tls13: store: " + lib_error()));
    if (!X509_STORE_add_cert(store.get(), root.get()))
      return fail(tls_error("tls13: pin store: " + lib_error()));
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    return run(store.get(), "tls13: pin host: ", "tls13: ctx: ", "tls13: pin verify: ",
               "tls13: pinned CA did not verify the chain: ");
  }
  if (check.skip) return {};
  bssl::UniquePtr<X509_STORE> store(X509_STORE_new());
  if (!store) return fail(TransportError::config("tls13: store: " + lib_error()));
  for (X509* root : tls::boring_backend::builtin_roots()) X509_STORE_add_cert(store.get(), root);
  for (const auto& der : check.additional_roots) {
    auto c = parse_x509(der);
    if (!c || !X509_STORE_add_cert(store.get(), c.get()))
      return fail(TransportError::config("tls13: additional root: " + lib_error()));
  }
  return run(store.get(), "tls13: verify host: ", "tls13: ctx: ", "tls13: verify: ",
             "tls13: certificate verification failed: ");
}

// ---- the driver ----

asio::awaitable<Result<Session>> run_client_handshake(koru_common::ProxyStreamPtr stream,
                                                      const CertificateCheck& check, const Flavour& flavour) {
  std::vector<KeyShare> shares;
  for (std::uint16_t g : {std::uint16_t{29}, std::uint16_t{23}, std::uint16_t{24}}) {
    auto k = KeyShare::generate(g);
    if (!k) co_return fail(std::move(k.error()));
    shares.push_back(std::move(*k));
  }
  std::array<std::uint8_t, 32> random{};
  RAND_bytes(random.data(), random.size());

  auto hello = flavour.client_hello(check.server_name, random, shares);
  if (!hello) co_return fail(std::move(hello.error()));
  if (hello->message.size() >= 65536) co_return fail(tls_error("tls13: record payload too large"));
  Bytes record = {22, 3, 1};
  put_u16(record, hello->message.size());
  record.insert(record.end(), hello->message.begin(), hello->message.end());
  if (auto w = co_await send_all(*stream, record); !w) co_return fail(std::move(w.error()));
  static constexpr std::uint8_t kCcs[] = {0x14, 3, 3, 0, 1, 1};
  if (auto w = co_await send_all(*stream, kCcs); !w) co_return fail(std::move(w.error()));
  if (auto f = co_await flush(*stream); !f) co_return fail(std::move(f.error()));
  Bytes transcript;
  transcript.reserve(4096);
  transcript.insert(transcript.end(), hello->message.begin(), hello->message.end());

  std::uint32_t ccs = 0;
  auto sh_bytes = co_await read_plaintext_handshake(*stream, ccs, 2);
  if (!sh_bytes) co_return fail(std::move(sh_bytes.error()));
  auto sh = parse_server_hello(*sh_bytes);
  if (!sh) co_return fail(std::move(sh.error()));
  if (sh->session_id.size() != 32 ||
      !std::equal(sh->session_id.begin(), sh->session_id.end(), hello->session_id.begin()))
    co_return fail(tls_error("tls13: server did not echo the session_id"));
  if (std::find(hello->suites.begin(), hello->suites.end(), sh->suite) == hello->suites.end())
    co_return fail(tls_error("tls13: server chose an unoffered cipher suite 0x" + hex4(sh->suite)));
  bool trusted = false;
  if (flavour.server_check) {
    auto t = flavour.server_check(*sh_bytes, *sh);
    if (!t) co_return fail(std::move(t.error()));
    trusted = *t;
  }
  const KeyShare* share = nullptr;
  for (const auto& k : shares)
    if (k.group() == sh->group) share = &k;
  if (share == nullptr) co_return fail(tls_error("tls13: unoffered key_share group"));
  auto shared = share->agree(sh->key);
  if (!shared) co_return fail(std::move(shared.error()));
  transcript.insert(transcript.end(), sh_bytes->begin(), sh_bytes->end());
  auto suite = suite_from_u16(sh->suite);
  if (!suite) co_return fail(std::move(suite.error()));
  HandshakeSecrets hs = handshake_key_schedule(*suite, *shared, transcript);
  OPENSSL_cleanse(shared->data(), shared->size());

  HandshakeBuffer buffer;
  ServerFlight flight;
  bool first_encrypted = true;
  bool masked = false;
  bool finished = false;
  Bytes client_app, server_app;
  while (!finished) {
    auto r = co_await read_record(*stream);
    if (!r) co_return fail(std::move(r.error()));
    if (!*r) co_return fail(tls_error("tls13: EOF in server flight"));
    Record& rec = **r;
    if (rec.type == 20) {
      if (++ccs > kMaxCcs) co_return fail(tls_error("restls: too many CCS records in server flight"));
      continue;
    }
    if (rec.type != 23)
      co_return fail(
          tls_error("tls13: unexpected record type " + std::to_string(rec.type) + " in server flight"));
    std::optional<std::pair<std::uint8_t, Bytes>> opened;
    if (first_encrypted && flavour.unmask_first_record) {
      Bytes whole(rec.header.begin(), rec.header.end());
      whole.insert(whole.end(), rec.payload.begin(), rec.payload.end());
      const Bytes copy = flavour.unmask_first_record(whole, sh->random);
      RecordLayer trial = hs.server;
      auto m = trial.open(rec.header, std::span(copy).subspan(5));
      if (m) {
        hs.server = std::move(trial);
        masked = true;
        if (m->first != 22) co_return fail(tls_error("tls13: masked record was not handshake data"));
        opened = std::move(*m);
      } else {
        auto plain = hs.server.open(rec.header, rec.payload);
        if (!plain) co_return fail(std::move(plain.error()));
        if (plain->first != 22) co_return fail(tls_error("tls13: unexpected early application data"));
        opened = std::move(*plain);
      }
    } else {
      auto plain = hs.server.open(rec.header, rec.payload);
      if (!plain) co_return fail(std::move(plain.error()));
      if (plain->first != 22) co_return fail(tls_error("tls13: unexpected mid-flight record"));
      opened = std::move(*plain);
    }
    first_encrypted = false;
    buffer.push(opened->second);
    if (buffer.size() > kMaxHandshakeBytes) co_return fail(tls_error("tls13: server flight too large"));
    while (!finished) {
      auto m = buffer.pop();
      if (!m) break;
      switch (m->type) {
        case 8:
        case 11:
        case 13:
          if (auto a = flight.admit(transcript, *m); !a) co_return fail(std::move(a.error()));
          break;
        case 15: {
          const Bytes before = transcript;
          if (auto a = flight.admit(transcript, *m); !a) co_return fail(std::move(a.error()));
          if (!trusted) {
            auto v = verify_certificate_verify(*suite, flight.cv_scheme, flight.cv_signature,
                                               flight.certificates.at(0), before);
            if (!v) co_return fail(std::move(v.error()));
          }
          break;
        }
        case 20: {
          if (!flight.ee || !flight.cert || !flight.cv)
            co_return fail(tls_error("tls13: Finished before complete server flight"));
          if (auto v = verify_server_finished(*suite, hs.server_secret, transcript, m->body()); !v)
            co_return fail(std::move(v.error()));
          transcript.insert(transcript.end(), m->raw.begin(), m->raw.end());
          if (trusted) {
            for (const auto& der : flight.certificates)
              if (!parse_x509(der)) co_return fail(tls_error("tls13: malformed certificate: " + lib_error()));
          } else if (auto v =
                         verify_server_certificates(check, check.verification_name(), flight.certificates);
                     !v) {
            co_return fail(std::move(v.error()));
          }
          const EVP_MD* md = suite_hash(*suite);
          const Bytes th = transcript_hash(md, transcript);
          client_app = derive_secret(md, hs.master_secret, "c ap traffic", th);
          server_app = derive_secret(md, hs.master_secret, "s ap traffic", th);
          finished = true;
          break;
        }
        default:
          co_return fail(tls_error("tls13: unexpected handshake message " + std::to_string(m->type)));
      }
    }
  }

  if (flight.cr) {
    Bytes cert = {11};
    put_u24(cert, 1 + flight.cr_context.size() + 3);
    put_u8(cert, flight.cr_context.size());
    cert.insert(cert.end(), flight.cr_context.begin(), flight.cr_context.end());
    put_u24(cert, 0);
    transcript.insert(transcript.end(), cert.begin(), cert.end());
    auto sealed = hs.client.seal(22, cert);
    if (!sealed) co_return fail(std::move(sealed.error()));
    if (auto w = co_await send_all(*stream, *sealed); !w) co_return fail(std::move(w.error()));
  }
  const Bytes verify = finished_verify_data(*suite, hs.client_secret, transcript);
  Bytes fin = {20};
  put_u24(fin, verify.size());
  fin.insert(fin.end(), verify.begin(), verify.end());
  auto fin_record = hs.client.seal(22, fin);
  if (!fin_record) co_return fail(std::move(fin_record.error()));
  if (auto w = co_await send_all(*stream, *fin_record); !w) co_return fail(std::move(w.error()));
  if (auto f = co_await flush(*stream); !f) co_return fail(std::move(f.error()));

  Session out;
  out.stream = std::move(stream);
  out.suite = *suite;
  out.client_app_secret = std::move(client_app);
  out.server_app_secret = std::move(server_app);
  out.server_random = sh->random;
  out.masked = masked;
  out.trusted = trusted;
  out.leftovers = buffer.take_rest();
  out.client_finished_record = std::move(*fin_record);
  co_return out;
}

}  // namespace koru_transport::tls13
