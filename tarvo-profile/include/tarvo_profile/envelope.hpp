#pragma once
// The encrypted form of the profile store file: the store document sealed
// with AES-256-GCM (96-bit nonce, no associated data, the 16-byte tag after
// the ciphertext), nonce and ciphertext in canonical standard base64.
//
//   auto env = Envelope::seal(key, document_text);    // fresh nonce each time
//   auto text = Envelope::open(key, *env);            // or StoreError crypto

#include <cstdint>
#include <string>
#include <string_view>

#include <koru_common/result.hpp>

#include "tarvo_profile/json_record.hpp"
#include "tarvo_profile/key_provider.hpp"
#include "tarvo_profile/store_error.hpp"

namespace tarvo_profile {

struct Envelope {
  static constexpr std::uint32_t kVersion = 1;
  static constexpr std::string_view kAlgorithm = "AES-256-GCM";

  std::uint32_t enc = kVersion;
  std::string alg{kAlgorithm};
  std::string nonce;  // 12 bytes, base64
  std::string ct;     // ciphertext and tag, base64

  // Seals `plaintext` under a nonce made of the first 12 bytes of a fresh
  // random version-4 UUID.
  static koru_common::Result<Envelope, StoreError> seal(const Key& key, std::string plaintext);

  // The plaintext; every failure is a crypto error: "不支持的信封版本 <enc>",
  // "不支持的算法 <alg>", "nonce 解码失败: ...", "密文解码失败: ...", or, for a
  // wrong key or any changed byte, "解密失败：密钥不匹配或数据已被篡改".
  static koru_common::Result<std::string, StoreError> open(const Key& key, const Envelope& envelope);

  // The file's six lines: "{", "enc", "alg", "nonce", "ct" indented by two
  // spaces, "}"; no final line break.
  std::string to_json() const;

  // The same text around the ciphertext, which is most of it, for writing
  // without another copy: json_head() + ct + kJsonTail == to_json(). Only
  // when has_plain_texts() (every envelope that seal made).
  bool has_plain_texts() const noexcept;
  std::string json_head() const;
  static constexpr std::string_view kJsonTail = "\"\n}";

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

}  // namespace tarvo_profile

namespace tarvo_profile::json_record {

// Read only from an object ("enc" and "ct" present decide the form).
template <>
struct Record<Envelope> {
  static constexpr std::string_view expecting = "the envelope";
  static constexpr auto fields = std::make_tuple(required("enc", &Envelope::enc), required("alg", &Envelope::alg),
                                                 required("nonce", &Envelope::nonce), required("ct", &Envelope::ct));
};

}  // namespace tarvo_profile::json_record
