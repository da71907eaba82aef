#include "aead.hpp"

#include <cstdlib>
#include <string_view>

#include <koru_common/crypto/blake3.hpp>
#include <koru_common/log.hpp>

namespace koru_proxy::vless::encryption {

namespace blake3 = koru_common::crypto::blake3;

namespace {

[[noreturn]] void defect(std::string_view what) {
  koru_common::log::error("koru_proxy::vless::encryption::aead", what);
  std::abort();
}

}  // namespace

std::array<std::uint8_t, 32> blake3_derive(std::span<const std::uint8_t> context,
                                           std::span<const std::uint8_t> material) {
  std::array<std::uint8_t, 32> out{};
  blake3::derive_key(context, material, out);
  return out;
}

CountedAead::CountedAead(std::unique_ptr<AeadKey> key) : key_(std::move(key)) {}
CountedAead::CountedAead(CountedAead&&) noexcept = default;
CountedAead& CountedAead::operator=(CountedAead&&) noexcept = default;
CountedAead::~CountedAead() = default;

CountedAead CountedAead::derive(std::span<const std::uint8_t> context, std::span<const std::uint8_t> material,
                                bool prefer_aes) {
  const auto key = blake3_derive(context, material);
  const EVP_AEAD* algo = prefer_aes ? EVP_aead_aes_256_gcm() : EVP_aead_chacha20_poly1305();
  if (EVP_AEAD_key_length(algo) != key.size()) defect("AEAD key length matches the algorithm");
  return CountedAead(std::make_unique<AeadKey>(algo, key));
}

void CountedAead::advance_nonce() noexcept {
  for (std::size_t i = nonce_.size(); i-- > 0;) {
    if (++nonce_[i] != 0) return;
  }
}

bool CountedAead::at_max() const noexcept {
  for (auto b : nonce_) {
    if (b != 0xFF) return false;
  }
  return true;
}

std::vector<std::uint8_t> CountedAead::seal(std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> out;
  out.reserve(plaintext.size() + kAeadTagSize);
  seal_append(plaintext, {}, out);
  return out;
}

void CountedAead::seal_append(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> ad,
                              std::vector<std::uint8_t>& out) {
  advance_nonce();
  const std::size_t at = out.size();
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  out.resize(out.size() + kAeadTagSize, 0);
  std::span<std::uint8_t> body(out.data() + at, plaintext.size());
  std::span<std::uint8_t, kAeadTagSize> tag(out.data() + at + plaintext.size(), kAeadTagSize);
  if (!key_->seal_detached(nonce_, ad, body, tag)) defect("AEAD seal is infallible for valid inputs");
}

std::optional<std::vector<std::uint8_t>> CountedAead::open_at(const Nonce& nonce,
                                                              std::span<const std::uint8_t> data) const {
  if (data.size() < kAeadTagSize) return std::nullopt;
  std::vector<std::uint8_t> copy(data.begin(), data.end());
  const std::size_t n = copy.size() - kAeadTagSize;
  std::span<const std::uint8_t, kAeadTagSize> tag(copy.data() + n, kAeadTagSize);
  if (!key_->open_detached(nonce, {}, std::span<std::uint8_t>(copy.data(), n), tag)) return std::nullopt;
  copy.resize(n);
  return copy;
}

bool CountedAead::open_in_place(std::span<const std::uint8_t> ad, std::span<std::uint8_t> body) {
  if (body.size() < kAeadTagSize) return false;
  advance_nonce();
  const std::size_t n = body.size() - kAeadTagSize;
  std::span<const std::uint8_t, kAeadTagSize> tag(body.data() + n, kAeadTagSize);
  return key_->open_detached(nonce_, ad, body.first(n), tag);
}

MaskStream::MaskStream(std::span<const std::uint8_t> material, std::span<const std::uint8_t, 16> counter) {
  std::array<std::uint8_t, 32> key{};
  blake3::derive_key(std::string_view("VLESS"), material, key);
  AES_set_encrypt_key(key.data(), 256, &key_);
  std::copy(counter.begin(), counter.end(), counter_.begin());
}

void MaskStream::apply(std::span<std::uint8_t> bytes) noexcept {
  for (auto& b : bytes) {
    if (used_ == block_.size()) {
      AES_encrypt(counter_.data(), block_.data(), &key_);
      for (std::size_t i = counter_.size(); i-- > 0;) {
        if (++counter_[i] != 0) break;
      }
      used_ = 0;
    }
    b ^= block_[used_++];
  }
}

}  // namespace koru_proxy::vless::encryption
