/*
 * Turns a plaintext into an envelope of base64 texts and back, and writes the envelope as JSON.
 * Opening checks version and algorithm first, then decodes, and decrypts last, so each kind of
 * failure has its own crypto error. Writing has a quick path that joins the texts as they are and
 * a general one through the record writer.
 */
#include "tarvo_profile/envelope.hpp"

#include <fmt/format.h>

#include <koru_common/base64.hpp>

#include "aes_gcm.hpp"
#include "plain_envelope.hpp"

namespace tarvo_profile {

namespace {

using koru_common::fail;

StoreError crypto(std::string text) { return StoreError::of(StoreError::Kind::Crypto, std::move(text)); }

constexpr std::string_view kOpenFailed = "解密失败：密钥不匹配或数据已被篡改";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

koru_common::Result<Envelope, StoreError> Envelope::seal(const Key& key, std::string plaintext) {
  // GCM must not see one nonce twice under the same key, so each seal draws a new one.
  const aes_gcm::Nonce nonce = aes_gcm::uuid_v4_nonce();
  if (auto sealed = aes_gcm::seal_in_place(key, nonce, plaintext); !sealed)
    return fail(crypto("加密失败: " + sealed.error()));
  Envelope out;
  out.nonce = koru_common::base64::encode_standard(nonce);
  out.ct = koru_common::base64::encode_standard(bytes_of(plaintext));
  return out;
}

koru_common::Result<std::string, StoreError> Envelope::open(const Key& key, const Envelope& envelope) {
  if (envelope.enc != kVersion) return fail(crypto(fmt::format("不支持的信封版本 {}", envelope.enc)));
  if (envelope.alg != kAlgorithm) return fail(crypto("不支持的算法 " + envelope.alg));
  auto nonce = koru_common::base64::decode_standard(envelope.nonce);
  if (!nonce) return fail(crypto("nonce 解码失败: " + nonce.error()));
  auto sealed = koru_common::base64::decode_standard(envelope.ct);
  if (!sealed) return fail(crypto("密文解码失败: " + sealed.error()));
  // Checked before the copy, since `n` has room for exactly 12 bytes.
  if (nonce->size() != aes_gcm::kNonceSize)
    return fail(crypto(fmt::format("nonce 长度异常: {} 字节", nonce->size())));
  aes_gcm::Nonce n{};
  std::copy(nonce->begin(), nonce->end(), n.begin());
  auto plain = aes_gcm::open(key, n, *sealed);
  // The tag check cannot tell a wrong key from altered data, so one message covers both.
  if (!plain) return fail(crypto(std::string(kOpenFailed)));
  return std::move(*plain);
}

bool Envelope::has_plain_texts() const noexcept {
  return plain_envelope::is_plain(alg) && plain_envelope::is_plain(nonce) && plain_envelope::is_plain(ct);
}

// What the record writer gives for texts without escapes, spelled out.
std::string Envelope::json_head() const {
  // Stops just after the opening quote of `ct`, so that the ciphertext and the tail can follow as
  // separate pieces.
  return fmt::format("{{\n  \"enc\": {},\n  \"alg\": \"{}\",\n  \"nonce\": \"{}\",\n  \"ct\": \"", enc, alg, nonce);
}

std::string Envelope::to_json() const {
  if (has_plain_texts()) return json_head() + ct + std::string(kJsonTail);
  // Writing fails only for a text that is not UTF-8.
  auto text = json_record::write(*this);
  // A failed write shows as an empty string, which callers have to check for.
  return text ? std::move(*text) : std::string();
}

}  // namespace tarvo_profile
