#pragma once
// ML-KEM-768, the module-lattice key encapsulation mechanism at security
// category 3: key generation from a 64-byte seed d || z (or from fresh
// randomness), encapsulation (from a chosen 32-byte m for reproducible tests,
// or from fresh randomness), decapsulation with implicit rejection, and the
// input checks on encapsulation and decapsulation keys.
//
// Decapsulation takes time independent of the secret key and of whether the
// ciphertext is valid: a ciphertext that does not re-encrypt to itself yields
// the pseudorandom rejection key J(z || c), chosen without a branch.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "koru_common/result.hpp"

namespace koru_common::crypto::mlkem768 {

inline constexpr std::size_t kEncapsulationKeySize = 1184;
inline constexpr std::size_t kDecapsulationKeySize = 2400;
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedSecretSize = 32;
inline constexpr std::size_t kSeedSize = 64;

using EncapsulationKey = std::array<std::uint8_t, kEncapsulationKeySize>;
using DecapsulationKey = std::array<std::uint8_t, kDecapsulationKeySize>;
using Ciphertext = std::array<std::uint8_t, kCiphertextSize>;
using SharedSecret = std::array<std::uint8_t, kSharedSecretSize>;

enum class Error {
  encapsulation_key_size,     // not 1184 bytes
  encapsulation_key_modulus,  // a coefficient of t is not below q
  decapsulation_key_size,     // not 2400 bytes
  decapsulation_key_hash,     // the stored H(ek) does not match the stored ek
  ciphertext_size,            // not 1088 bytes
  randomness,                 // the system random generator failed
};
// "ML-KEM-768: encapsulation key is not 1184 bytes", ...
std::string_view to_string(Error e) noexcept;

struct KeyPair {
  EncapsulationKey ek;
  DecapsulationKey dk;
};

struct Encapsulation {
  SharedSecret key;
  Ciphertext ciphertext;
};

// Deterministic key generation: seed is d (32 bytes) followed by z (32 bytes).
KeyPair keygen_from_seed(std::span<const std::uint8_t, kSeedSize> seed) noexcept;
KeyPair keygen_from_seed(std::span<const std::uint8_t, 32> d, std::span<const std::uint8_t, 32> z) noexcept;
// Fresh d and z from BoringSSL's generator; when seed_out is given it
// receives d || z, the compact form of the decapsulation key.
Result<KeyPair, Error> generate(std::array<std::uint8_t, kSeedSize>* seed_out = nullptr) noexcept;

// The encapsulation key check: size and modulus.
Result<void, Error> check_encapsulation_key(std::span<const std::uint8_t> ek) noexcept;
// The decapsulation key check: size and the hash of the embedded ek.
Result<void, Error> check_decapsulation_key(std::span<const std::uint8_t> dk) noexcept;

// Both check ek first.
Result<Encapsulation, Error> encapsulate(std::span<const std::uint8_t> ek) noexcept;
Result<Encapsulation, Error> encapsulate(std::span<const std::uint8_t> ek,
                                         std::span<const std::uint8_t, 32> m) noexcept;

// Checks the sizes and the key's hash; any ciphertext of the right size gives
// a key (the shared secret, or the rejection key).
Result<SharedSecret, Error> decapsulate(std::span<const std::uint8_t> dk,
                                        std::span<const std::uint8_t> c) noexcept;

}  // namespace koru_common::crypto::mlkem768
