/*
 * Encrypts and decrypts byte strings with BoringSSL's AES-256-GCM and supplies nonces and random
 * bytes. Sealing and opening each build their own cipher context from the key, so nothing is kept
 * between calls. The nonce is not part of the sealed bytes: the caller keeps it and passes it,
 * with the same associated data, to open them again.
 */
#include "aes_gcm.hpp"

#include <openssl/aead.h>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace tarvo_profile::aes_gcm {

namespace {

using koru_common::fail;

// A context that is cleaned up however the caller leaves.
class Context {
 public:
  // Members initialise in declaration order, so `ctx_` is zeroed before the init call writes to
  // it.
  explicit Context(const Key& key)
      : ok_(EVP_AEAD_CTX_init(&ctx_, EVP_aead_aes_256_gcm(), key.data(), key.size(), kTagSize, nullptr) == 1) {}
  ~Context() {
    if (ok_) EVP_AEAD_CTX_cleanup(&ctx_);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  bool ok() const noexcept { return ok_; }
  EVP_AEAD_CTX* get() noexcept { return &ctx_; }

 private:
  EVP_AEAD_CTX ctx_{};
  bool ok_;
};

std::string cipher_message() {
  const std::uint32_t code = ERR_get_error();
  // Empties the queue, so that a later failure does not report an error left over from this one.
  ERR_clear_error();
  if (code == 0) return "AES-256-GCM failed";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "AES-256-GCM failed";
}

}  // namespace

koru_common::Result<void, std::string> seal_in_place(const Key& key, const Nonce& nonce, std::string& buffer,
                                                     std::span<const std::uint8_t> aad) {
  Context ctx(key);
  if (!ctx.ok()) return fail(cipher_message());
  const std::size_t plain_size = buffer.size();
  buffer.resize(plain_size + kTagSize);
  // Taken after the resize, which may move the buffer.
  auto* bytes = reinterpret_cast<std::uint8_t*>(buffer.data());
  std::size_t out_len = 0;
  // The cipher writes over its input exactly (the one aliasing it allows).
  if (EVP_AEAD_CTX_seal(ctx.get(), bytes, &out_len, buffer.size(), nonce.data(), nonce.size(), bytes, plain_size,
                        aad.data(), aad.size()) != 1) {
    buffer.resize(plain_size);
    return fail(cipher_message());
  }
  buffer.resize(out_len);
  return {};
}

std::optional<std::string> open(const Key& key, const Nonce& nonce,
                                              std::span<const std::uint8_t> sealed,
                                              std::span<const std::uint8_t> aad) {
  if (sealed.size() < kTagSize) return std::nullopt;
  Context ctx(key);
  if (!ctx.ok()) return std::nullopt;
  std::string out(sealed.size(), '\0');
  std::size_t out_len = 0;
  if (EVP_AEAD_CTX_open(ctx.get(), reinterpret_cast<std::uint8_t*>(out.data()), &out_len, out.size(), nonce.data(), nonce.size(), sealed.data(),
                        sealed.size(), aad.data(), aad.size()) != 1) {
    // The caller learns just that opening failed; an error left queued would surface in a later
    // cipher_message.
    ERR_clear_error();
    return std::nullopt;
  }
  // Drops the room the tag took: 20 sealed bytes leave 4 of plaintext.
  out.resize(out_len);
  return out;
}

Nonce uuid_v4_nonce() {
  std::array<std::uint8_t, 16> uuid{};
  random_bytes(uuid);
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
  Nonce nonce{};
  // Of these 96 bits 90 are random, as the version takes four and the variant two.
  std::copy_n(uuid.begin(), kNonceSize, nonce.begin());
  return nonce;
}

void random_bytes(std::span<std::uint8_t> out) {
  // BoringSSL's generator draws from the kernel and aborts rather than
  // returning weak bytes.
  RAND_bytes(out.data(), out.size());
}

}  // namespace tarvo_profile::aes_gcm
