/*
 * Implements ML-KEM-768 key generation, encapsulation and decapsulation on top of a public-key
 * encryption over polynomials with 256 coefficients modulo 3329. Products are taken in the NTT
 * domain, and the public matrix is regenerated from a 32-byte seed whenever it is needed.
 * Encapsulation derives both the shared key and the encryption randomness from a message and the
 * hash of the encapsulation key. Decapsulation recovers the message, encrypts it again and
 * compares; on a mismatch it returns a key derived from a secret seed and the ciphertext, not an
 * error.
 */
#include "koru_common/crypto/mlkem768.hpp"

#include <cstring>

#include <openssl/mem.h>
#include <openssl/rand.h>

#include "koru_common/crypto/sha3.hpp"

namespace koru_common::crypto::mlkem768 {
namespace {

constexpr std::uint32_t kQ = 3329;
constexpr std::size_t kN = 256;
constexpr std::size_t kK = 3;
constexpr unsigned kDu = 10;
constexpr unsigned kDv = 4;
constexpr std::size_t kPolyBytes = 384;  // 256 coefficients of 12 bits
constexpr std::size_t kPkeKeyBytes = kK * kPolyBytes;
// 960 bytes for the vector u; the 128 bytes of v follow it and bring the ciphertext to 1088.
constexpr std::size_t kC1Bytes = kK * kN * kDu / 8;
static_assert(kEncapsulationKeySize == kPkeKeyBytes + 32);
// The secret vector, the whole encapsulation key, its hash and the rejection seed follow one
// another: 1152 + 1184 + 32 + 32 = 2400 bytes.
static_assert(kDecapsulationKeySize == 2 * kPkeKeyBytes + 96);
static_assert(kCiphertextSize == kC1Bytes + kN * kDv / 8);

using Poly = std::array<std::uint16_t, kN>;  // coefficients in [0, q)
using PolyVec = std::array<Poly, kK>;
using Bytes32 = std::array<std::uint8_t, 32>;

// ---- Arithmetic modulo q, free of secret-dependent branches ----

// floor(t / q) for t < 2^26 by multiplication: the estimate is short by at
// most one, and the remainder's comparison with q corrects it without a branch.
constexpr std::uint64_t kBarrett = (std::uint64_t{1} << 36) / kQ;
constexpr std::uint32_t div_q(std::uint32_t t) {
  std::uint32_t quot = static_cast<std::uint32_t>((std::uint64_t{t} * kBarrett) >> 36);
  const std::uint32_t rem = t - quot * kQ;  // in [0, 2q)
  // The subtraction wraps to a value with its top bit set exactly when rem >= q, and the shift
  // turns that into the missing one. For t = 3329 the estimate is 0 and rem is 3329, so the
  // quotient becomes 1.
  quot += static_cast<std::uint32_t>(static_cast<std::int32_t>(kQ - 1 - rem) >> 31) & 1;
  return quot;
}

// x in [0, 2q) to [0, q).
constexpr std::uint16_t reduce_once(std::uint32_t x) {
  // For x below q the subtraction wraps, the sign shift gives an all-ones mask, and q is added
  // back: 5 stays 5, while 3330 becomes 1.
  const std::uint32_t y = x - kQ;
  return static_cast<std::uint16_t>(y +
                                    (static_cast<std::uint32_t>(static_cast<std::int32_t>(y) >> 31) & kQ));
}

// t mod q for any 32-bit t: the same estimate, the remainder below 2q.
constexpr std::uint16_t mod_q(std::uint32_t t) {
  const std::uint32_t quot = static_cast<std::uint32_t>((std::uint64_t{t} * kBarrett) >> 36);
  return reduce_once(t - quot * kQ);
}

// A constant multiplier with its precomputed floor(c 2^32 / q): c b mod q
// from two multiplications, without a data-dependent step.
struct Constant {
  std::uint16_t value;
  std::uint32_t shoup;
};
constexpr Constant constant(std::uint16_t c) {
  return {c, static_cast<std::uint32_t>((std::uint64_t{c} << 32) / kQ)};
}
constexpr std::uint16_t mul(std::uint16_t b, Constant c) {
  // The estimated quotient is at most one too small, so a single reduction is enough. For b = 2
  // and c = 1729 the product is 3458, the quotient 1 and the result 129.
  const std::uint32_t quot = static_cast<std::uint32_t>((std::uint64_t{b} * c.shoup) >> 32);
  return reduce_once(std::uint32_t{b} * c.value - quot * kQ);
}
constexpr std::uint16_t add(std::uint16_t a, std::uint16_t b) { return reduce_once(std::uint32_t{a} + b); }
constexpr std::uint16_t sub(std::uint16_t a, std::uint16_t b) {
  // Adding q first keeps the value from going below zero: 0 - 1 becomes 3328.
  return reduce_once(std::uint32_t{a} + kQ - b);
}

// Runs only while the constant tables below are built at compile time, so neither the loop nor the
// % is part of the run-time arithmetic.
constexpr std::uint16_t pow_mod(std::uint32_t base, unsigned e) {
  std::uint32_t r = 1;
  for (unsigned i = 0; i < e; ++i) r = r * base % kQ;
  return static_cast<std::uint16_t>(r);
}
// Reverses seven bits: 1 becomes 64 and 3 becomes 96, so kZetas[1] is 17^64 = 1729.
constexpr unsigned bitrev7(unsigned i) {
  unsigned r = 0;
  for (unsigned b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta = 17 is a primitive 256th root of unity modulo q.
constexpr std::array<Constant, 128> make_zetas() {
  std::array<Constant, 128> z{};
  for (unsigned i = 0; i < 128; ++i) z[i] = constant(pow_mod(17, bitrev7(i)));
  return z;
}
// Odd powers of zeta, one for each of the 128 quadratic factors X^2 - gamma_i, in the order in
// which ntt() leaves the coefficient pairs.
constexpr std::array<Constant, 128> make_gammas() {
  std::array<Constant, 128> g{};
  for (unsigned i = 0; i < 128; ++i) g[i] = constant(pow_mod(17, 2 * bitrev7(i) + 1));
  return g;
}
constexpr auto kZetas = make_zetas();
constexpr auto kGammas = make_gammas();
constexpr Constant kInv128 = constant(3303);  // 128^-1 mod q
static_assert(kZetas[1].value == 1729 && kGammas[0].value == 17 && 128 * kInv128.value % kQ == 1);
static_assert(div_q(kQ - 1) == 0 && div_q(kQ) == 1 && div_q(0xffffffffu) == 0xffffffffu / kQ);
static_assert(mod_q(0xffffffffu) == 0xffffffffu % kQ && mul(kQ - 1, constant(kQ - 1)) == 1);

// Works in place and expects coefficients below q. It uses kZetas[1] to kZetas[127], one per
// block: 1 + 2 + 4 and so on up to 64. It stops at pairs because q has a 256th root of unity but
// no 512th, so a product in this domain needs multiply_add and not a plain product of
// coefficients.
void ntt(Poly& f) {
  unsigned i = 1;
  for (std::size_t len = 128; len >= 2; len /= 2)
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const Constant zeta = kZetas[i++];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint16_t t = mul(f[j + len], zeta);
        // The upper half must be written first, as both lines need the old f[j].
        f[j + len] = sub(f[j], t);
        f[j] = add(f[j], t);
      }
    }
}

// Undoes the layers of ntt() in reverse order. Reading kZetas backwards meets, for each block, the
// negated inverse of its forward factor; taking the difference the other way round cancels the
// sign, so no second table is needed.
void inverse_ntt(Poly& f) {
  unsigned i = 127;
  for (std::size_t len = 2; len <= 128; len *= 2)
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const Constant zeta = kZetas[i--];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint16_t t = f[j];
        f[j] = add(t, f[j + len]);
        f[j + len] = mul(sub(f[j + len], t), zeta);
      }
    }
  // Each of the seven layers leaves a factor of 2, so the whole is divided by 128 here.
  for (auto& c : f) c = mul(c, kInv128);
}

// Sums of products in the NTT domain, reduced once at the end: each term is
// below 2 q^2, so a dot product of k = 3 terms stays far below 2^32.
using Wide = std::array<std::uint32_t, kN>;

// acc += f * g: 128 products of degree-one polynomials modulo X^2 - gamma_i.
void multiply_add(Wide& acc, const Poly& f, const Poly& g) {
  for (std::size_t i = 0; i < 128; ++i) {
    const std::uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    // The X^2 term folds back as gamma. For 1 + 2X times 3 + 4X with gamma 17 this adds 3 + 8 * 17
    // = 139 here and 4 + 6 = 10 below. The product a1 * b1 is reduced first so that it meets the
    // input range of mul().
    acc[2 * i] += a0 * b0 + std::uint32_t{mul(mod_q(a1 * b1), kGammas[i])};
    acc[2 * i + 1] += a0 * b1 + a1 * b0;
  }
}

void reduce(const Wide& acc, Poly& out) {
  for (std::size_t i = 0; i < kN; ++i) out[i] = mod_q(acc[i]);
}

void poly_add(Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < kN; ++i) a[i] = add(a[i], b[i]);
}

// ---- Encodings ----

// ByteEncode_d: 256 values of d bits, least significant bit first.
template <unsigned D>
void byte_encode(const Poly& f, std::uint8_t* out) {
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (std::uint16_t v : f) {
    acc |= std::uint32_t{v} << bits;
    bits += D;
    while (bits >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// ByteDecode_d; for d = 12 the values are taken modulo q.
template <unsigned D>
void byte_decode(const std::uint8_t* in, Poly& f) {
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (auto& v : f) {
    while (bits < D) {
      acc |= std::uint32_t{*in++} << bits;
      bits += 8;
    }
    const std::uint32_t x = acc & ((1u << D) - 1);
    // A 12-bit field can hold 3329 to 4095, and these are reduced here without notice;
    // check_encapsulation_key is what rejects them in an encapsulation key.
    v = D == 12 ? mod_q(x) : static_cast<std::uint16_t>(x);
    acc >>= D;
    bits -= D;
  }
}

// Compress_d(x) = round(2^d x / q) mod 2^d.
template <unsigned D>
void compress(Poly& f) {
  // Adding q / 2 rounds to nearest, and the mask wraps the top of the range back to zero. For D =
  // 4, 208 gives 4992 / 3329 = 1, while 3328 gives 16, which is masked to 0.
  for (auto& c : f) c = static_cast<std::uint16_t>(div_q((std::uint32_t{c} << D) + kQ / 2) & ((1u << D) - 1));
}

// Decompress_d(y) = round(q y / 2^d).
template <unsigned D>
void decompress(Poly& f) {
  // Loses precision, but compressing the result gives the same value again: for D = 4, 1 becomes
  // 3337 >> 4 = 208, which compresses to 1.
  for (auto& c : f) c = static_cast<std::uint16_t>((std::uint32_t{c} * kQ + (1u << (D - 1))) >> D);
}

// ---- Sampling ----

// SampleNTT: uniform coefficients by rejection from SHAKE128(rho || j || i).
Poly sample_ntt(std::span<const std::uint8_t, 32> rho, std::uint8_t j, std::uint8_t i) {
  sha3::Sponge xof = sha3::shake128();
  xof.absorb(rho);
  const std::uint8_t idx[2] = {j, i};
  xof.absorb(idx);
  Poly a{};
  std::size_t n = 0;
  // One SHAKE128 block. 168 is divisible by 3, so no candidate straddles two squeezes, and each
  // squeeze offers 112 candidates.
  std::uint8_t buf[168];
  while (n < kN) {
    xof.squeeze(buf);
    for (std::size_t p = 0; p + 3 <= sizeof buf && n < kN; p += 3) {
      // Three bytes hold two 12-bit candidates: 01 2C 03 gives d1 = 0xC01 = 3073 and d2 = 0x032 =
      // 50.
      const std::uint16_t d1 = static_cast<std::uint16_t>(buf[p] | ((buf[p + 1] & 0x0f) << 8));
      const std::uint16_t d2 = static_cast<std::uint16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
      if (d1 < kQ) a[n++] = d1;
      // The count is checked again because d1 may just have filled the last slot.
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
  }
  return a;
}

// SamplePolyCBD_2 over PRF_2(s, b) = SHAKE256(s || b, 128 bytes).
Poly sample_cbd(std::span<const std::uint8_t, 32> s, std::uint8_t b) {
  std::uint8_t in[33];
  std::memcpy(in, s.data(), 32);
  in[32] = b;
  std::uint8_t bytes[128];
  sha3::shake256(in, bytes);
  Poly f{};
  for (std::size_t i = 0; i < 128; ++i) {
    const unsigned v = bytes[i];
    for (unsigned half = 0; half < 2; ++half) {
      const unsigned bits = v >> (4 * half);
      const std::uint16_t x = static_cast<std::uint16_t>((bits & 1) + ((bits >> 1) & 1));
      const std::uint16_t y = static_cast<std::uint16_t>(((bits >> 2) & 1) + ((bits >> 3) & 1));
      f[2 * i + half] = sub(x, y);
    }
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  OPENSSL_cleanse(in, sizeof in);
  return f;
}

// SHA3-512 of a || b. Callers split the 64 bytes into two independent halves of 32.
std::array<std::uint8_t, 64> g_hash(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  sha3::Sponge s(72, 0x06);
  s.absorb(a);
  s.absorb(b);
  std::array<std::uint8_t, 64> out;
  s.squeeze(out);
  return out;
}

// ---- K-PKE ----

void pke_keygen(std::span<const std::uint8_t, 32> d, std::uint8_t* ek, std::uint8_t* dk_pke) {
  // The rank k is hashed along with the seed, so the same d under another rank would give
  // unrelated keys.
  const std::uint8_t k = kK;
  auto rho_sigma = g_hash(d, std::span(&k, 1));
  const std::span<const std::uint8_t, 32> rho(rho_sigma.data(), 32), sigma(rho_sigma.data() + 32, 32);
  PolyVec s, e;
  // One counter runs through both vectors, 0 to 2 for s and 3 to 5 for e, so no two polynomials
  // share a PRF input.
  std::uint8_t nonce = 0;
  for (auto& p : s) p = sample_cbd(sigma, nonce++);
  for (auto& p : e) p = sample_cbd(sigma, nonce++);
  // Both vectors are transformed, so the sum below stays in the NTT domain. The keys are stored in
  // that form, and encryption and decryption use them without another transform.
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);
  for (std::size_t i = 0; i < kK; ++i) {
    // Row i of A s + e. The sampler gets the column index first here, while pke_encrypt passes its
    // loop indices the other way round to walk the transpose. Swapping either call would make the
    // two sides use matrices that do not match.
    Wide acc{};
    for (std::size_t j = 0; j < kK; ++j)
      multiply_add(acc, sample_ntt(rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i)), s[j]);
    Poly t;
    reduce(acc, t);
    poly_add(t, e[i]);
    byte_encode<12>(t, ek + i * kPolyBytes);
    byte_encode<12>(s[i], dk_pke + i * kPolyBytes);
  }
  // rho is a view into rho_sigma, so it must be copied out before the wipe below.
  std::memcpy(ek + kPkeKeyBytes, rho.data(), 32);
  OPENSSL_cleanse(s.data(), sizeof s);
  OPENSSL_cleanse(e.data(), sizeof e);
  OPENSSL_cleanse(rho_sigma.data(), rho_sigma.size());
}

// Deterministic: the same ek, m and r give the same ciphertext, which the comparison in
// decapsulate relies on. The pointers carry no length, so ek must hold 1184 bytes and c must have
// room for 1088.
void pke_encrypt(const std::uint8_t* ek, std::span<const std::uint8_t, 32> m,
                 std::span<const std::uint8_t, 32> r, std::uint8_t* c) {
  PolyVec t_hat;
  for (std::size_t i = 0; i < kK; ++i) byte_decode<12>(ek + i * kPolyBytes, t_hat[i]);
  const std::span<const std::uint8_t, 32> rho(ek + kPkeKeyBytes, 32);
  PolyVec y, e1;
  // Nonces 0 to 2 go to y, 3 to 5 to e1 and 6 to e2.
  std::uint8_t nonce = 0;
  for (auto& p : y) p = sample_cbd(r, nonce++);
  for (auto& p : e1) p = sample_cbd(r, nonce++);
  const Poly e2 = sample_cbd(r, nonce);
  for (auto& p : y) ntt(p);
  // u = NTT^-1(A^T y) + e1
  for (std::size_t i = 0; i < kK; ++i) {
    Wide acc{};
    for (std::size_t j = 0; j < kK; ++j)
      multiply_add(acc, sample_ntt(rho, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j)), y[j]);
    Poly u;
    reduce(acc, u);
    // u has to leave the NTT domain before e1 is added, because e1 was never transformed.
    inverse_ntt(u);
    poly_add(u, e1[i]);
    compress<kDu>(u);
    byte_encode<kDu>(u, c + i * kN * kDu / 8);
  }
  // v = NTT^-1(t^T y) + e2 + Decompress_1(m)
  Wide acc{};
  for (std::size_t j = 0; j < kK; ++j) multiply_add(acc, t_hat[j], y[j]);
  Poly v;
  reduce(acc, v);
  OPENSSL_cleanse(acc.data(), sizeof acc);
  inverse_ntt(v);
  poly_add(v, e2);
  for (std::size_t i = 0; i < kN; ++i) {
    // Message bits are taken lowest first. A one adds 1665, about half of q and so as far from
    // zero as possible, which lets decryption tell it from a zero despite the noise. Multiplying
    // by the bit avoids a branch on the message.
    const std::uint16_t bit = (m[i / 8] >> (i % 8)) & 1;
    v[i] = add(v[i], static_cast<std::uint16_t>(bit * ((kQ + 1) / 2)));
  }
  compress<kDv>(v);
  byte_encode<kDv>(v, c + kC1Bytes);
  OPENSSL_cleanse(y.data(), sizeof y);
  OPENSSL_cleanse(e1.data(), sizeof e1);
  OPENSSL_cleanse(v.data(), sizeof v);
}

// Cannot report failure: an altered ciphertext simply yields some other message, and decapsulate
// finds that out by encrypting again.
Bytes32 pke_decrypt(const std::uint8_t* dk_pke, const std::uint8_t* c) {
  Wide acc{};
  for (std::size_t i = 0; i < kK; ++i) {
    Poly u, s;
    byte_decode<kDu>(c + i * kN * kDu / 8, u);
    decompress<kDu>(u);
    // Only u is transformed, as the stored s is already in the NTT domain.
    ntt(u);
    byte_decode<12>(dk_pke + i * kPolyBytes, s);
    multiply_add(acc, s, u);
    OPENSSL_cleanse(s.data(), sizeof s);
  }
  Poly w;
  reduce(acc, w);
  OPENSSL_cleanse(acc.data(), sizeof acc);
  inverse_ntt(w);
  Poly v;
  byte_decode<kDv>(c + kC1Bytes, v);
  decompress<kDv>(v);
  // Leaves 0 or 1665 per message bit plus small noise, which may wrap below zero.
  for (std::size_t i = 0; i < kN; ++i) w[i] = sub(v[i], w[i]);
  // Rounds to the nearer of the two: 1700 gives 5064 / 3329 = 1, 100 gives 0, and 3300 gives 2,
  // which the mask turns into 0.
  compress<1>(w);
  Bytes32 m{};
  for (std::size_t i = 0; i < kN; ++i) m[i / 8] |= static_cast<std::uint8_t>(w[i] << (i % 8));
  OPENSSL_cleanse(w.data(), sizeof w);
  return m;
}

// Keeps the compiler from turning a mask back into a branch.
inline std::uint8_t value_barrier(std::uint8_t v) {
  asm volatile("" : "+r"(v));
  return v;
}

// The key must have passed check_encapsulation_key, since pke_encrypt reads it at fixed offsets.
Encapsulation encapsulate_checked(std::span<const std::uint8_t> ek, std::span<const std::uint8_t, 32> m) {
  const auto h = sha3::sha3_256(ek);
  // Hashing m together with the hash of ek ties the result to this key. The first half becomes the
  // shared key, the second the encryption randomness.
  auto k_r = g_hash(m, h);
  Encapsulation out;
  std::memcpy(out.key.data(), k_r.data(), 32);
  pke_encrypt(ek.data(), m, std::span<const std::uint8_t, 32>(k_r.data() + 32, 32), out.ciphertext.data());
  OPENSSL_cleanse(k_r.data(), k_r.size());
  return out;
}

}  // namespace

std::string_view to_string(Error e) noexcept {
  switch (e) {
    case Error::encapsulation_key_size:
      return "ML-KEM-768: encapsulation key is not 1184 bytes";
    case Error::encapsulation_key_modulus:
      return "ML-KEM-768: encapsulation key has a coefficient not below q";
    case Error::decapsulation_key_size:
      return "ML-KEM-768: decapsulation key is not 2400 bytes";
    case Error::decapsulation_key_hash:
      return "ML-KEM-768: decapsulation key fails its hash check";
    case Error::ciphertext_size:
      return "ML-KEM-768: ciphertext is not 1088 bytes";
    case Error::randomness:
      return "ML-KEM-768: random generator failed";
  }
  return "ML-KEM-768: unknown error";
}

// The same d and z give the same pair. dk carries a copy of ek and its hash so that decapsulation
// needs no other input besides the ciphertext; pke_keygen must therefore fill ek before the copies
// are made.
KeyPair keygen_from_seed(std::span<const std::uint8_t, 32> d, std::span<const std::uint8_t, 32> z) noexcept {
  KeyPair kp;
  std::uint8_t* dk = kp.dk.data();
  pke_keygen(d, kp.ek.data(), dk);
  std::memcpy(dk + kPkeKeyBytes, kp.ek.data(), kEncapsulationKeySize);
  const auto h = sha3::sha3_256(kp.ek);
  std::memcpy(dk + kPkeKeyBytes + kEncapsulationKeySize, h.data(), 32);
  std::memcpy(dk + kPkeKeyBytes + kEncapsulationKeySize + 32, z.data(), 32);
  return kp;
}

KeyPair keygen_from_seed(std::span<const std::uint8_t, kSeedSize> seed) noexcept {
  return keygen_from_seed(seed.first<32>(), seed.last<32>());
}

// seed_out may be null and is written only on success. The seed can rebuild the whole pair through
// keygen_from_seed, so it needs the same secrecy as dk.
Result<KeyPair, Error> generate(std::array<std::uint8_t, kSeedSize>* seed_out) noexcept {
  std::array<std::uint8_t, kSeedSize> seed;
  if (RAND_bytes(seed.data(), seed.size()) != 1) return fail(Error::randomness);
  KeyPair kp = keygen_from_seed(seed);
  if (seed_out) *seed_out = seed;
  OPENSSL_cleanse(seed.data(), seed.size());
  return kp;
}

Result<void, Error> check_encapsulation_key(std::span<const std::uint8_t> ek) noexcept {
  if (ek.size() != kEncapsulationKeySize) return fail(Error::encapsulation_key_size);
  // ByteEncode_12(ByteDecode_12(ek)) == ek exactly when every 12-bit value
  // is below q.
  std::uint32_t bad = 0;
  for (std::size_t p = 0; p < kPkeKeyBytes; p += 3) {
    const std::uint32_t v1 = ek[p] | ((ek[p + 1] & 0x0fu) << 8);
    const std::uint32_t v2 = (ek[p + 1] >> 4) | (std::uint32_t{ek[p + 2]} << 4);
    // A value of q or more makes the subtraction wrap and sets the top bit: 3329 gives 0xffffffff
    // and marks the key, while 3328 gives 0. The loop stops before the last 32 bytes, which are
    // the seed rho and have no range to check.
    bad |= ((kQ - 1 - v1) | (kQ - 1 - v2)) >> 31;
  }
  if (bad) return fail(Error::encapsulation_key_modulus);
  return {};
}

Result<void, Error> check_decapsulation_key(std::span<const std::uint8_t> dk) noexcept {
  if (dk.size() != kDecapsulationKeySize) return fail(Error::decapsulation_key_size);
  // Hashes the embedded encapsulation key and compares it with the stored hash, which decapsulate
  // then uses without computing it again.
  const auto h = sha3::sha3_256(dk.subspan(kPkeKeyBytes, kEncapsulationKeySize));
  if (std::memcmp(h.data(), dk.data() + kPkeKeyBytes + kEncapsulationKeySize, 32) != 0)
    return fail(Error::decapsulation_key_hash);
  return {};
}

// The result depends only on ek and m, so repeating m for one key repeats both shared key and
// ciphertext. m must be as secret as the shared key.
Result<Encapsulation, Error> encapsulate(std::span<const std::uint8_t> ek,
                                         std::span<const std::uint8_t, 32> m) noexcept {
  if (auto ok = check_encapsulation_key(ek); !ok) return fail(ok.error());
  return encapsulate_checked(ek, m);
}

Result<Encapsulation, Error> encapsulate(std::span<const std::uint8_t> ek) noexcept {
  if (auto ok = check_encapsulation_key(ek); !ok) return fail(ok.error());
  Bytes32 m;
  if (RAND_bytes(m.data(), m.size()) != 1) return fail(Error::randomness);
  Encapsulation out = encapsulate_checked(ek, m);
  OPENSSL_cleanse(m.data(), m.size());
  return out;
}

Result<SharedSecret, Error> decapsulate(std::span<const std::uint8_t> dk,
                                        std::span<const std::uint8_t> c) noexcept {
  // Both sizes are checked before any decoding, as the code below works with fixed offsets into c
  // and dk.
  if (c.size() != kCiphertextSize) return fail(Error::ciphertext_size);
  if (auto ok = check_decapsulation_key(dk); !ok) return fail(ok.error());
  const std::uint8_t* dk_pke = dk.data();
  const std::span<const std::uint8_t> ek = dk.subspan(kPkeKeyBytes, kEncapsulationKeySize);
  const std::span<const std::uint8_t, 32> h(dk.data() + kPkeKeyBytes + kEncapsulationKeySize, 32);
  const std::span<const std::uint8_t, 32> z(dk.data() + kPkeKeyBytes + kEncapsulationKeySize + 32, 32);

  Bytes32 m = pke_decrypt(dk_pke, c.data());
  auto k_r = g_hash(m, h);
  // The rejection key J(z || c).
  SharedSecret rejection;
  // Computed on every call, before it is known whether it will be used, so that the work done does
  // not reveal the outcome. The same rejected ciphertext gives the same key each time.
  sha3::Sponge j = sha3::shake256();
  j.absorb(z);
  j.absorb(c);
  j.squeeze(rejection);
  Ciphertext again;
  pke_encrypt(ek.data(), m, std::span<const std::uint8_t, 32>(k_r.data() + 32, 32), again.data());

  // Collects the differences of all 1088 bytes without stopping early. Zero minus one wraps, and
  // its shifted low byte is 0xff; for 1 to 255 the result is at most 254, and the shift leaves 0.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kCiphertextSize; ++i) diff |= c[i] ^ again[i];
  // 0xff when the ciphertexts agree, 0 otherwise.
  const std::uint8_t keep = value_barrier(static_cast<std::uint8_t>((std::uint32_t{diff} - 1) >> 8));
  SharedSecret key;
  // Picks one of the two keys with the mask, not a branch. A mismatch is not reported to the
  // caller; it shows only in that the two sides hold different keys.
  for (std::size_t i = 0; i < kSharedSecretSize; ++i)
    key[i] = static_cast<std::uint8_t>((k_r[i] & keep) | (rejection[i] & ~keep));
  OPENSSL_cleanse(m.data(), m.size());
  OPENSSL_cleanse(k_r.data(), k_r.size());
  OPENSSL_cleanse(rejection.data(), rejection.size());
  OPENSSL_cleanse(again.data(), again.size());
  return key;
}

}  // namespace koru_common::crypto::mlkem768
