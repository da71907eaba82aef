#include "restls/handshake.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/aead.h>
#include <openssl/err.h>
#include <openssl/mem.h>
#include <openssl/rand.h>

#include <koru_common/crypto/blake3.hpp>
#include <koru_common/crypto/tls12_prf.hpp>

#include "restls/record_mask.hpp"
#include "tls/boring_stream.hpp"

namespace koru_transport::restls {

using koru_common::fail;
using tls13::Bytes;
using tls13::Result;
namespace blake3 = koru_common::crypto::blake3;

Key derive_key(std::span<const std::uint8_t> password) {
  Key out{};
  blake3::derive_key("restls-traffic-key", password, out);
  return out;
}

Result<tls13::ClientHelloMessage> tls13_client_hello(const tls13::CertificateCheck& check,
                                                     std::span<const std::uint8_t, 32> random,
                                                     const std::vector<tls13::KeyShare>& shares,
                                                     const Key& key) {
  auto h = blake3::Hasher::keyed(key);
  for (const auto& s : shares) {
    const std::uint8_t g[2] = {static_cast<std::uint8_t>(s.group() >> 8),
                               static_cast<std::uint8_t>(s.group())};
    h.update(g).update(s.public_key());
  }
  const auto proof = h.finalize();
  std::array<std::uint8_t, 32> sid{};
  std::copy_n(proof.begin(), 16, sid.begin());
  RAND_bytes(sid.data() + 16, 16);
  return tls13::build_client_hello(check.server_name, random, sid, {0x1301, 0x1302, 0x1303},
                                   {"h2", "http/1.1"}, true, shares);
}

asio::awaitable<Result<HandshakeResult>> tls13_handshake(koru_common::ProxyStreamPtr stream,
                                                         const tls13::CertificateCheck& check,
                                                         const Key& key) {
  tls13::Flavour flavour;
  flavour.client_hello = [&key, &check](const std::string&, std::span<const std::uint8_t, 32> random,
                                        const std::vector<tls13::KeyShare>& shares) {
    return tls13_client_hello(check, random, shares, key);
  };
  flavour.unmask_first_record = [key](std::span<const std::uint8_t> record,
                                       std::span<const std::uint8_t, 32> server_random) {
    return apply_record_mask(record, key, server_random, false).first;
  };
  auto session = co_await tls13::run_client_handshake(std::move(stream), check, flavour);
  if (!session) co_return fail(std::move(session.error()));
  HandshakeResult out;
  out.stream = std::move(session->stream);
  out.server_read = std::make_unique<tls13::RecordLayer>(
      tls13::derive_traffic_keys(session->suite, session->server_app_secret));
  out.client_write = std::make_unique<tls13::RecordLayer>(
      tls13::derive_traffic_keys(session->suite, session->client_app_secret));
  out.server_random = session->server_random;
  out.masked = session->masked;
  out.leftovers = std::move(session->leftovers);
  out.client_finished_record = std::move(session->client_finished_record);
  co_return out;
}

namespace {

TransportError t12(std::string text) { return TransportError::tls(std::move(text)); }

std::string hex4(std::uint16_t v) { return fmt::format("{:04x}", v); }

struct Suite12 {
  int kind;
  std::size_t key_len;
  koru_common::crypto::tls12_prf::Hash hash;
};

std::optional<Suite12> suite12(std::uint16_t code) {
  using H = koru_common::crypto::tls12_prf::Hash;
  switch (code) {
    case 0xc02f:
      return Suite12{0, 16, H::sha256};
    case 0xc02b:
      return Suite12{1, 16, H::sha256};
    case 0xc030:
      return Suite12{2, 32, H::sha384};
    case 0xc02c:
      return Suite12{3, 32, H::sha384};
    default:
      return std::nullopt;
  }
}

Bytes prf(koru_common::crypto::tls12_prf::Hash h, std::span<const std::uint8_t> secret,
          std::string_view label, std::span<const std::uint8_t> seed, std::size_t n) {
  Bytes out(n);
  (void)koru_common::crypto::tls12_prf::prf(h, secret, label, seed, out);
  return out;
}

const EVP_MD* md_of(koru_common::crypto::tls12_prf::Hash h) {
  return h == koru_common::crypto::tls12_prf::Hash::sha384 ? EVP_sha384() : EVP_sha256();
}

Bytes u16_list(std::initializer_list<std::uint16_t> values) {
  Bytes out;
  tls13::put_u16(out, values.size() * 2);
  for (auto v : values) tls13::put_u16(out, v);
  return out;
}

constexpr std::uint16_t kSigAlgs[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0807, 0x0806};

}  // namespace

Bytes tls12_client_hello(std::string_view, std::span<const std::uint8_t, 32> random,
                         const std::vector<tls13::KeyShare>& shares, const Key& key, const Bytes& sni_ext,
                         const Bytes& alpn_ext) {
  std::array<std::uint8_t, 32> sid{};
  static constexpr std::size_t kOffsets[] = {0, 11, 22};
  static constexpr std::size_t kLengths[] = {11, 11, 10};
  for (std::size_t k = 0; k < 3 && k < shares.size(); ++k) {
    const auto d = blake3::keyed_hash(key, shares[k].public_key());
    std::copy_n(d.begin(), kLengths[k], sid.begin() + static_cast<std::ptrdiff_t>(kOffsets[k]));
  }
  Bytes body;
  tls13::put_u16(body, 0x0303);
  body.insert(body.end(), random.begin(), random.end());
  tls13::put_u8(body, 32);
  body.insert(body.end(), sid.begin(), sid.end());
  tls13::put_u16(body, 8);
  for (std::uint16_t s : {0xc02f, 0xc02b, 0xc030, 0xc02c}) tls13::put_u16(body, s);
  tls13::put_u8(body, 1);
  tls13::put_u8(body, 0);
  Bytes ext;
  tls13::push_extension(ext, 0, sni_ext);
  static constexpr std::uint8_t kStatus[] = {1, 0, 0, 0, 0};
  tls13::push_extension(ext, 5, kStatus);
  tls13::push_extension(ext, 10, u16_list({0x001d, 0x0017, 0x0018}));
  static constexpr std::uint8_t kPoints[] = {1, 0};
  tls13::push_extension(ext, 11, kPoints);
  Bytes sig;
  tls13::put_u16(sig, sizeof kSigAlgs);
  for (auto s : kSigAlgs) tls13::put_u16(sig, s);
  tls13::push_extension(ext, 13, sig);
  static constexpr std::uint8_t kReneg[] = {0};
  tls13::push_extension(ext, 0xff01, kReneg);
  tls13::push_extension(ext, 16, alpn_ext);
  tls13::push_extension(ext, 18, {});
  tls13::push_extension(ext, 35, {});
  tls13::push_extension(ext, 23, {});
  tls13::put_u16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  Bytes msg = {1};
  tls13::put_u24(msg, body.size());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

asio::awaitable<Result<HandshakeResult>> tls12_handshake(koru_common::ProxyStreamPtr stream,
                                                         const tls13::CertificateCheck& check,
                                                         const Key& key) {
  std::array<std::uint8_t, 32> client_random{};
  RAND_bytes(client_random.data(), client_random.size());
  std::vector<tls13::KeyShare> shares;
  for (std::uint16_t g : {std::uint16_t{29}, std::uint16_t{23}, std::uint16_t{24}}) {
    auto k = tls13::KeyShare::generate(g);
    if (!k) co_return fail(std::move(k.error()));
    shares.push_back(std::move(*k));
  }
  auto sni = tls13::server_name_extension(check.server_name);
  if (!sni) co_return fail(std::move(sni.error()));
  auto alpn = tls13::alpn_extension({"h2", "http/1.1"});
  if (!alpn) co_return fail(std::move(alpn.error()));
  const Bytes hello = tls12_client_hello(check.server_name, client_random, shares, key, *sni, *alpn);
  auto rec = tls12::wrap_record(22, 0x0301, hello);
  if (!rec) co_return fail(std::move(rec.error()));
  if (auto w = co_await tls13::send_all(*stream, *rec); !w) co_return fail(std::move(w.error()));
  if (auto f = co_await tls13::flush(*stream); !f) co_return fail(std::move(f.error()));
  Bytes transcript = hello;

  auto add_transcript = [&](std::span<const std::uint8_t> raw) -> Result<void> {
    if (transcript.size() + raw.size() > tls13::kMaxHandshakeBytes)
      return fail(t12("restls12: oversized server transcript"));
    transcript.insert(transcript.end(), raw.begin(), raw.end());
    return {};
  };

  std::optional<tls12::ServerHello> sh;
  std::optional<std::vector<Bytes>> certs;
  std::optional<tls12::ServerKeyExchange> ske;
  bool status = false, cr = false, done = false;
  tls13::HandshakeBuffer buffer;
  while (!done) {
    auto r = co_await tls13::read_record(*stream);
    if (!r) co_return fail(std::move(r.error()));
    if (!*r) co_return fail(t12("restls12: EOF in server flight"));
    if ((*r)->type == 20) co_return fail(t12("restls12: early CCS"));
    if ((*r)->type != 22)
      co_return fail(t12("restls12: unexpected record type " + std::to_string((*r)->type)));
    buffer.push((*r)->payload);
    if (buffer.size() > tls13::kMaxHandshakeBytes) co_return fail(t12("restls12: oversized server flight"));
    while (!done) {
      auto m = buffer.pop();
      if (!m) break;
      switch (m->type) {
        case 2: {
          if (sh) co_return fail(t12("restls12: duplicate ServerHello"));
          auto p = tls12::parse_server_hello(m->raw);
          if (!p) co_return fail(std::move(p.error()));
          sh = *p;
          break;
        }
        case 11: {
          if (!sh || certs || ske || cr || done) co_return fail(t12("restls12: unexpected Certificate"));
          auto p = tls12::parse_certificate_list(m->body());
          if (!p) co_return fail(std::move(p.error()));
          certs = std::move(*p);
          break;
        }
        case 22:
          if (!certs || ske || status) co_return fail(t12("restls12: unexpected CertificateStatus"));
          status = true;
          break;
        case 12: {
          if (!sh || !certs || ske || cr) co_return fail(t12("restls12: unexpected ServerKeyExchange"));
          auto p = tls12::parse_server_key_exchange(m->body(), client_random, sh->random);
          if (!p) co_return fail(std::move(p.error()));
          ske = std::move(*p);
          break;
        }
        case 13:
          if (!ske || cr) co_return fail(t12("restls12: unexpected CR"));
          cr = true;
          break;
        case 14:
          if (!sh || !certs || !ske) co_return fail(t12("restls12: early ServerHelloDone"));
          done = true;
          break;
        case 4:
          co_return fail(t12("restls12: NST before ServerHelloDone"));
        default:
          co_return fail(t12("restls12: unexpected message " + std::to_string(m->type)));
      }
      if (auto a = add_transcript(m->raw); !a) co_return fail(std::move(a.error()));
    }
  }

  const auto suite = suite12(sh->suite);
  if (!suite) co_return fail(t12("restls12: unsupported cipher 0x" + hex4(sh->suite)));
  if (auto v = tls13::verify_server_certificates(check, check.verification_name(), *certs); !v)
    co_return fail(std::move(v.error()));
  if (std::find(std::begin(kSigAlgs), std::end(kSigAlgs), ske->scheme) == std::end(kSigAlgs))
    co_return fail(t12("restls12: unoffered SKE scheme 0x" + hex4(ske->scheme)));
  if (auto v = tls13::verify_signature(ske->scheme, ske->signature, certs->at(0), ske->signed_content); !v)
    co_return fail(std::move(v.error()));
  const tls13::KeyShare* share = nullptr;
  for (const auto& k : shares)
    if (k.group() == ske->curve) share = &k;
  if (share == nullptr) co_return fail(t12("restls12: server chose unoffered curve"));

  if (cr) {
    static constexpr std::uint8_t kEmptyCert[] = {0x0b, 0, 0, 3, 0, 0, 0};
    auto w = tls12::wrap_record(22, 0x0303, kEmptyCert);
    if (!w) co_return fail(std::move(w.error()));
    if (auto s = co_await tls13::send_all(*stream, *w); !s) co_return fail(std::move(s.error()));
    if (auto a = add_transcript(kEmptyCert); !a) co_return fail(std::move(a.error()));
  }
  Bytes cke = {16};
  tls13::put_u24(cke, share->public_key().size() + 1);
  tls13::put_u8(cke, share->public_key().size());
  cke.insert(cke.end(), share->public_key().begin(), share->public_key().end());
  auto cke_rec = tls12::wrap_record(22, 0x0303, cke);
  if (!cke_rec) co_return fail(std::move(cke_rec.error()));
  if (auto s = co_await tls13::send_all(*stream, *cke_rec); !s) co_return fail(std::move(s.error()));
  if (auto a = add_transcript(cke); !a) co_return fail(std::move(a.error()));

  auto pre = share->agree(ske->public_key);
  if (!pre) co_return fail(std::move(pre.error()));
  Bytes master;
  if (sh->extended_master_secret) {
    master = prf(suite->hash, *pre, "extended master secret",
                 tls13::transcript_hash(md_of(suite->hash), transcript), 48);
  } else {
    Bytes seed(client_random.begin(), client_random.end());
    seed.insert(seed.end(), sh->random.begin(), sh->random.end());
    master = prf(suite->hash, *pre, "master secret", seed, 48);
  }
  OPENSSL_cleanse(pre->data(), pre->size());
  Bytes seed(sh->random.begin(), sh->random.end());
  seed.insert(seed.end(), client_random.begin(), client_random.end());
  const std::size_t n = suite->key_len;
  const Bytes block = prf(suite->hash, master, "key expansion", seed, 2 * n + 8);
  tls12::RecordLayer client_write(suite->kind, std::span(block).subspan(0, n),
                                  std::span(block).subspan(2 * n).first<4>());
  tls12::RecordLayer server_read(suite->kind, std::span(block).subspan(n, n),
                                 std::span(block).subspan(2 * n + 4).first<4>());

  static constexpr std::uint8_t kCcs[] = {0x14, 3, 3, 0, 1, 1};
  if (auto s = co_await tls13::send_all(*stream, kCcs); !s) co_return fail(std::move(s.error()));
  Bytes fin = {0x14, 0, 0, 0x0c};
  const Bytes verify =
      prf(suite->hash, master, "client finished", tls13::transcript_hash(md_of(suite->hash), transcript), 12);
  fin.insert(fin.end(), verify.begin(), verify.end());
  if (auto a = add_transcript(fin); !a) co_return fail(std::move(a.error()));
  auto fin_rec = client_write.seal(22, fin);
  if (!fin_rec) co_return fail(std::move(fin_rec.error()));
  if (auto s = co_await tls13::send_all(*stream, *fin_rec); !s) co_return fail(std::move(s.error()));
  if (auto f = co_await tls13::flush(*stream); !f) co_return fail(std::move(f.error()));

  // The server's ChangeCipherSpec and Finished.
  tls13::HandshakeBuffer fbuf;
  bool ccs = false, first = true, masked = false, explicit_nonce = false, verified = false;
  while (!verified) {
    auto r = co_await tls13::read_record(*stream);
    if (!r) co_return fail(std::move(r.error()));
    if (!*r) co_return fail(t12("restls12: EOF in server finish"));
    tls13::Record& got = **r;
    if (!ccs) {
      if (got.type == 20) {
        ccs = true;
        continue;
      }
      if (got.type != 22) co_return fail(t12("restls12: record before CCS"));
      fbuf.push(got.payload);
      if (fbuf.size() > tls13::kMaxHandshakeBytes) co_return fail(t12("restls12: oversized pre-CCS message"));
      while (auto m = fbuf.pop()) {
        if (m->type != 4)
          co_return fail(t12("restls12: unexpected pre-CCS message " + std::to_string(m->type)));
        if (auto a = add_transcript(m->raw); !a) co_return fail(std::move(a.error()));
      }
      continue;
    }
    if (got.type == 20) co_return fail(t12("restls12: duplicate CCS"));
    if (got.type == 21) co_return fail(t12("restls12: alert in server finish"));
    Bytes whole(got.header.begin(), got.header.end());
    whole.insert(whole.end(), got.payload.begin(), got.payload.end());
    Bytes plain;
    if (first) {
      first = false;
      auto [copy, flag] = apply_record_mask(whole, key, sh->random, true);
      explicit_nonce = flag;
      auto m = server_read.open(copy);
      if (m) {
        masked = true;
        plain = std::move(*m);
      } else {
        auto o = server_read.open(whole);
        if (!o) co_return fail(std::move(o.error()));
        plain = std::move(*o);
      }
    } else {
      auto o = server_read.open(whole);
      if (!o) co_return fail(std::move(o.error()));
      plain = std::move(*o);
    }
    fbuf.push(plain);
    if (fbuf.size() > tls13::kMaxHandshakeBytes) co_return fail(t12("restls12: oversized post-CCS message"));
    while (!verified) {
      auto m = fbuf.pop();
      if (!m) break;
      if (m->type == 4) {
        if (auto a = add_transcript(m->raw); !a) co_return fail(std::move(a.error()));
      } else if (m->type == 20) {
        const Bytes expected = prf(suite->hash, master, "server finished",
                                   tls13::transcript_hash(md_of(suite->hash), transcript), 12);
        const auto body = m->body();
        if (body.size() != 12 || CRYPTO_memcmp(body.data(), expected.data(), 12) != 0)
          co_return fail(t12("restls12: server Finished mismatch"));
        verified = true;
      } else {
        co_return fail(t12("restls12: unexpected post-CCS message " + std::to_string(m->type)));
      }
    }
  }
  OPENSSL_cleanse(master.data(), master.size());

  HandshakeResult out;
  out.stream = std::move(stream);
  out.cover_read_seq = server_read.sequence();
  out.server_read = std::make_unique<tls12::RecordLayer>(std::move(server_read));
  out.client_write = std::make_unique<tls12::RecordLayer>(std::move(client_write));
  out.server_random = sh->random;
  out.masked = masked;
  out.leftovers = fbuf.take_rest();
  out.explicit_nonce = explicit_nonce;
  out.tls12 = true;
  co_return out;
}

}  // namespace koru_transport::restls

namespace koru_transport::tls12 {

using koru_common::fail;
using tls13::Result;

namespace {
TransportError t12(std::string text) { return TransportError::tls(std::move(text)); }
TransportError as12(TransportError e) {
  if (e.text() == "tls13: truncated input") return t12("restls12: truncated");
  if (e.text() == "tls13: parser overflow") return t12("restls12: parser overflow");
  return e;
}
#define KORU_R12(var, expr) \
  auto var = (expr);        \
  if (!var) return fail(as12(std::move(var.error())))
}  // namespace

RecordLayer::RecordLayer(int kind, std::span<const std::uint8_t> key, std::span<const std::uint8_t, 4> iv)
    : key_(key.begin(), key.end()), kind_(kind) {
  std::copy(iv.begin(), iv.end(), iv_.begin());
  const EVP_AEAD* aead = kind_ < 2 ? EVP_aead_aes_128_gcm() : EVP_aead_aes_256_gcm();
  if (EVP_AEAD_CTX* ctx = EVP_AEAD_CTX_new(aead, key_.data(), key_.size(), 16)) {
    aead_ = std::shared_ptr<const EVP_AEAD_CTX>(
        ctx, [](const EVP_AEAD_CTX* c) { EVP_AEAD_CTX_free(const_cast<EVP_AEAD_CTX*>(c)); });
  }
  // Without it, seal and open fail with the library's text.
}

bool RecordLayer::seal_into(Bytes& out, std::uint8_t type, std::span<const std::uint8_t> plaintext) {
  const std::uint64_t n = explicit_;
  std::array<std::uint8_t, 12> nonce{};
  std::copy(iv_.begin(), iv_.end(), nonce.begin());
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  std::array<std::uint8_t, 13> ad{};
  for (int i = 0; i < 8; ++i) ad[i] = static_cast<std::uint8_t>(seq_ >> (56 - 8 * i));
  ad[8] = type;
  ad[9] = 3;
  ad[10] = 3;
  ad[11] = static_cast<std::uint8_t>(plaintext.size() >> 8);
  ad[12] = static_cast<std::uint8_t>(plaintext.size());
  const std::size_t len = plaintext.size() + 24;
  const std::size_t at = out.size();
  out.resize(at + 5 + len);
  std::uint8_t* record = out.data() + at;
  record[0] = type;
  record[1] = 3;
  record[2] = 3;
  record[3] = static_cast<std::uint8_t>(len >> 8);
  record[4] = static_cast<std::uint8_t>(len);
  std::copy(nonce.begin() + 4, nonce.end(), record + 5);
  // Encrypted from the caller's bytes straight into the record.
  std::size_t sealed = 0;
  if (!aead_ || !EVP_AEAD_CTX_seal(aead_.get(), record + 13, &sealed, len - 8, nonce.data(), nonce.size(),
                                   plaintext.data(), plaintext.size(), ad.data(), ad.size())) {
    out.resize(at);
    return false;
  }
  ++explicit_;
  ++seq_;
  return true;
}

Result<Bytes> RecordLayer::seal(std::uint8_t type, std::span<const std::uint8_t> plaintext) {
  Bytes out;
  out.reserve(plaintext.size() + 29);
  if (!seal_into(out, type, plaintext))
    return fail(t12("restls12 seal: " + tls::boring_stream::error_queue_text()));
  return out;
}

Result<Bytes> RecordLayer::open(std::span<const std::uint8_t> r) {
  if (r.size() <= 28) return fail(t12("restls12: short record"));
  const std::size_t len = static_cast<std::size_t>(r[3]) << 8 | r[4];
  if (r.size() != len + 5) return fail(t12("restls12: record length mismatch"));
  const std::size_t plain_len = len - 24;
  std::array<std::uint8_t, 12> nonce{};
  std::copy(iv_.begin(), iv_.end(), nonce.begin());
  std::copy(r.begin() + 5, r.begin() + 13, nonce.begin() + 4);
  std::array<std::uint8_t, 13> ad{};
  for (int i = 0; i < 8; ++i) ad[i] = static_cast<std::uint8_t>(seq_ >> (56 - 8 * i));
  ad[8] = r[0];
  ad[9] = r[1];
  ad[10] = r[2];
  ad[11] = static_cast<std::uint8_t>(plain_len >> 8);
  ad[12] = static_cast<std::uint8_t>(plain_len);
  Bytes out(len - 8);
  std::size_t got = 0;
  const bool ok = aead_ && EVP_AEAD_CTX_open(aead_.get(), out.data(), &got, out.size(), nonce.data(),
                                             nonce.size(), r.data() + 13, len - 8, ad.data(), ad.size());
  if (!ok) {
    ERR_clear_error();
    return fail(t12("restls12 open: aead error"));
  }
  out.resize(got);
  ++seq_;
  return out;
}

std::optional<std::pair<std::uint8_t, Bytes>> RecordLayer::open_record(std::span<const std::uint8_t> record) {
  if (record.empty()) return std::nullopt;
  auto r = open(record);
  if (!r) return std::nullopt;
  return std::make_pair(record[0], std::move(*r));
}

Result<Bytes> wrap_record(std::uint8_t type, std::uint16_t version, std::span<const std::uint8_t> message) {
  if (message.size() >= 65536) return fail(t12("restls12: record too large"));
  Bytes out = {type, static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)};
  tls13::put_u16(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

Result<ServerHello> parse_server_hello(std::span<const std::uint8_t> m) {
  auto head = tls13::read_server_hello_head(
      m, {"restls12: invalid ServerHello", "restls12: truncated ServerHello", "restls12: not a TLS 1.2 server"});
  if (!head) return fail(std::move(head.error()));
  ServerHello out;
  out.random = *head;
  const std::size_t s = m[38];
  if (m.size() - 4 < s + 35) return fail(t12("restls12: truncated"));
  tls13::Reader r(m, 39 + s);
  KORU_R12(suite, r.u16());
  out.suite = *suite;
  KORU_R12(comp, r.u8());
  if (*comp != 0) return fail(t12("restls12: compression negotiated"));
  if (r.remaining() > 0) {
    KORU_R12(len, r.u16());
    KORU_R12(block, r.bytes(*len));
    tls13::Reader e(*block);
    while (e.remaining() > 0) {
      KORU_R12(type, e.u16());
      KORU_R12(elen, e.u16());
      KORU_R12(data, e.bytes(*elen));
      if (*type == 23) out.extended_master_secret = true;
    }
  }
  return out;
}

Result<std::vector<Bytes>> parse_certificate_list(std::span<const std::uint8_t> body) {
  tls13::Reader r(body);
  KORU_R12(len, r.u24());
  KORU_R12(list, r.bytes(*len));
  std::vector<Bytes> out;
  tls13::Reader l(*list);
  while (l.remaining() > 0) {
    KORU_R12(n, l.u24());
    KORU_R12(der, l.bytes(*n));
    out.emplace_back(der->begin(), der->end());
  }
  if (out.empty()) return fail(t12("restls12: empty certificate list"));
  return out;
}

Result<ServerKeyExchange> parse_server_key_exchange(std::span<const std::uint8_t> body,
                                                    std::span<const std::uint8_t, 32> client_random,
                                                    std::span<const std::uint8_t, 32> server_random) {
  if (body.empty()) return fail(t12("restls12: truncated"));
  if (body[0] != 3) return fail(t12("restls12: non-ECDHE key exchange"));
  tls13::Reader r(body, 1);
  ServerKeyExchange out;
  KORU_R12(curve, r.u16());
  out.curve = *curve;
  KORU_R12(klen, r.u8());
  KORU_R12(key, r.bytes(*klen));
  out.public_key.assign(key->begin(), key->end());
  const std::size_t params_end = r.pos();
  KORU_R12(scheme, r.u16());
  out.scheme = *scheme;
  KORU_R12(slen, r.u16());
  KORU_R12(sig, r.bytes(*slen));
  out.signature.assign(sig->begin(), sig->end());
  out.signed_content.assign(client_random.begin(), client_random.end());
  out.signed_content.insert(out.signed_content.end(), server_random.begin(), server_random.end());
  out.signed_content.insert(out.signed_content.end(), body.begin(),
                            body.begin() + static_cast<std::ptrdiff_t>(params_end));
  return out;
}

}  // namespace koru_transport::tls12
