// The sealed form: published AES-256-GCM vectors through Envelope::open,
// the one message for a wrong key or any changed byte, the canonical base64
// of both fields, the checks before decryption, and fresh UUID nonces.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <koru_common/base64.hpp>

#include "tarvo_profile/envelope.hpp"

namespace {

using tarvo_profile::Envelope;
using tarvo_profile::Key;
using tarvo_profile::StoreError;

// The whole message, with the prefix that StoreError::message() gives the Crypto kind.
constexpr std::string_view kTampered = "crypto error: 解密失败：密钥不匹配或数据已被篡改";

// Takes two digits per byte. A lone `-` stands for an empty field, since the stream extraction in
// vectors() cannot yield an empty token.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  if (h == "-") return out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

struct Vector {
  Key key{};
  std::vector<std::uint8_t> nonce, plaintext, sealed;  // sealed: ciphertext then tag
};

// Each line holds key, nonce, plaintext, ciphertext and tag in hex, parted by white space. The
// path is relative, so the test has to run from the directory that contains `data`.
std::vector<Vector> vectors() {
  std::ifstream in("data/aes256gcm_vectors.txt");
  // ASSERT_TRUE needs a function returning void. A missing file therefore gives an empty list,
  // which the callers' size check or at() catches.
  EXPECT_TRUE(in) << "fixture data/aes256gcm_vectors.txt";
  std::vector<Vector> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string k, n, p, c, t;
    fields >> k >> n >> p >> c >> t;
    Vector v;
    const auto key = hex(k);
    // The key array has a fixed size, so the fixture's key must not be longer than it.
    std::copy(key.begin(), key.end(), v.key.begin());
    v.nonce = hex(n);
    v.plaintext = hex(p);
    v.sealed = hex(c);
    const auto tag = hex(t);
    v.sealed.insert(v.sealed.end(), tag.begin(), tag.end());
    out.push_back(std::move(v));
  }
  return out;
}

// Leaves `enc` and `alg` at their defaults, which the tests need to be the accepted ones.
Envelope envelope_of(const Vector& v) {
  Envelope e;
  e.nonce = koru_common::base64::encode_standard(v.nonce);
  e.ct = koru_common::base64::encode_standard(v.sealed);
  return e;
}

// Folds both outcomes into one string, so a single comparison covers the plaintext or the message.
std::string opened(const Key& key, const Envelope& e) {
  auto r = Envelope::open(key, e);
  return r ? *r : r.error().message();
}

TEST(Envelope, PublishedVectorsOpenAndAnyChangeGivesTheOneMessage) {
  const auto all = vectors();
  // Guards the loop below, which would pass without checking anything on an empty list.
  ASSERT_EQ(all.size(), 6u);
  for (const auto& v : all) {
    const Envelope e = envelope_of(v);
    EXPECT_EQ(opened(v.key, e), std::string(v.plaintext.begin(), v.plaintext.end()));

    Key other = v.key;
    // Flips one bit in the last of the key's 32 bytes.
    other[31] ^= 0x01;
    EXPECT_EQ(opened(other, e), kTampered);
    for (std::size_t i = 0; i < v.sealed.size(); ++i) {  // every byte of ciphertext and tag
      Vector changed = v;
      changed.sealed[i] ^= 0x80;
      EXPECT_EQ(opened(v.key, envelope_of(changed)), kTampered) << i;
    }
    Vector nonce_changed = v;
    nonce_changed.nonce[0] ^= 0x01;
    EXPECT_EQ(opened(v.key, envelope_of(nonce_changed)), kTampered);
    Vector cut = v;
    // A GCM tag has 16 bytes, so 15 cannot hold one; this too must give the common message and not
    // one about length.
    cut.sealed.resize(15);
    EXPECT_EQ(opened(v.key, envelope_of(cut)), kTampered) << "shorter than a tag";
  }
}

TEST(Envelope, HeaderAndEncodingFaultsComeBeforeDecryption) {
  const Vector v = vectors().at(2);
  // Every case starts from an envelope that opens, so the one change made is the sole cause of the
  // message.
  const auto with = [&](auto change) {
    Envelope e = envelope_of(v);
    change(e);
    return opened(v.key, e);
  };
  EXPECT_EQ(with([](Envelope& e) { e.enc = 2; }), "crypto error: 不支持的信封版本 2");
  EXPECT_EQ(with([](Envelope& e) { e.enc = 0; }), "crypto error: 不支持的信封版本 0");
  EXPECT_EQ(with([](Envelope& e) { e.alg = "aes-256-gcm"; }), "crypto error: 不支持的算法 aes-256-gcm");
  // The standard alphabet with canonical padding only (RFC 4648's own vectors
  // are koru_common's base64 tests): "Zh==" leaves bits set, "-" and "_" are
  // the URL alphabet, a missing pad is not canonical.
  EXPECT_EQ(with([](Envelope& e) { e.ct = "Zh=="; }), "crypto error: 密文解码失败: invalid last symbol at offset 1");
  EXPECT_EQ(with([](Envelope& e) { e.nonce = "Zh=="; }),
            "crypto error: nonce 解码失败: invalid last symbol at offset 1");
  EXPECT_EQ(with([](Envelope& e) { e.ct = "Zg"; }), "crypto error: 密文解码失败: invalid length 2");
  EXPECT_EQ(with([](Envelope& e) { e.ct[0] = '-'; }), "crypto error: 密文解码失败: invalid byte 0x2d at offset 0");
  // Eight base64 characters decode without fault to six bytes, so this passes the decoder and
  // fails on the nonce's length.
  EXPECT_EQ(with([](Envelope& e) { e.nonce = "Zm9vYmFy"; }), "crypto error: nonce 长度异常: 6 字节");
}

TEST(Envelope, SealUsesFreshUuidNoncesAndWritesSixLines) {
  Key key{};
  key.fill(0x42);
  const std::string plain = "{\n  \"schema_version\": 1\n}";
  auto a = Envelope::seal(key, plain);
  auto b = Envelope::seal(key, plain);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ct, b->ct);
  for (const Envelope* e : {&*a, &*b}) {
    // Twelve bytes make four groups of three, hence 16 characters without padding.
    EXPECT_EQ(e->nonce.size(), 16u);
    const auto nonce = *koru_common::base64::decode_standard(e->nonce);
    ASSERT_EQ(nonce.size(), 12u);
    EXPECT_EQ(nonce[6] & 0xf0, 0x40) << "version 4";
    EXPECT_EQ(nonce[8] & 0xc0, 0x80) << "RFC 4122 variant";
    // GCM keeps the plaintext's length and the tag adds 16: the 25 bytes here become 41.
    EXPECT_EQ(koru_common::base64::decode_standard(e->ct)->size(), plain.size() + 16);
    EXPECT_EQ(opened(key, *e), plain);
  }
  // Also pins that no newline follows the closing brace.
  const std::string text = a->to_json();
  EXPECT_EQ(text, "{\n  \"enc\": 1,\n  \"alg\": \"AES-256-GCM\",\n  \"nonce\": \"" + a->nonce + "\",\n  \"ct\": \"" +
                      a->ct + "\"\n}");
}

}  // namespace
