#pragma once
// AES-256-GCM with a 96-bit nonce and a 16-byte tag appended to the
// ciphertext: the one cipher of the store file and of the secret protector.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <koru_common/result.hpp>

#include "tarvo_profile/key_provider.hpp"

namespace tarvo_profile::aes_gcm {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
using Nonce = std::array<std::uint8_t, kNonceSize>;

// Seals `buffer` in place: the plaintext it holds becomes the ciphertext
// followed by the tag. Fails with the cipher's message.
koru_common::Result<void, std::string> seal_in_place(const Key& key, const Nonce& nonce, std::string& buffer,
                                                     std::span<const std::uint8_t> aad = {});

// The plaintext (bytes in a string), or nothing when the input is shorter
// than a tag or the tag does not verify.
std::optional<std::string> open(const Key& key, const Nonce& nonce,
                                              std::span<const std::uint8_t> sealed,
                                              std::span<const std::uint8_t> aad = {});

// The first 12 bytes of a fresh random version-4 UUID (bytes 6 and 8 carry
// its version and variant marks).
Nonce uuid_v4_nonce();

// Bytes from the system's random generator.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace tarvo_profile::aes_gcm
