// Checks by hand that ML-KEM-768 decapsulation and encapsulation never branch
// on or index memory by secret data: the secret bytes are marked undefined
// for valgrind's memcheck, which then reports every conditional jump and
// address that depends on them. Release build, then:
//   valgrind --error-exitcode=1 build-release/koru-common/mlkem768_ct_check
// (key generation is left out: its matrix sampling rejects on rho, which is
// derived from the seed but is public, part of the encapsulation key).

#include <cstdio>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_MAKE_MEM_UNDEFINED(p, n) ((void)(p), (void)(n))
#define VALGRIND_MAKE_MEM_DEFINED(p, n) ((void)(p), (void)(n))
#endif

#include "koru_common/crypto/mlkem768.hpp"

namespace mlkem = koru_common::crypto::mlkem768;

int main() {
  std::array<std::uint8_t, 64> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(5 * i);
  auto kp = mlkem::keygen_from_seed(seed);
  const auto enc = mlkem::encapsulate(kp.ek);
  if (!enc) return 2;
  auto bad = enc->ciphertext;
  bad[10] ^= 4;

  // The secret parts of dk: the encoded s and z.
  VALGRIND_MAKE_MEM_UNDEFINED(kp.dk.data(), 1152);
  VALGRIND_MAKE_MEM_UNDEFINED(kp.dk.data() + 2368, 32);
  auto good_key = mlkem::decapsulate(kp.dk, enc->ciphertext);
  auto rejected_key = mlkem::decapsulate(kp.dk, bad);
  if (!good_key || !rejected_key) return 2;
  VALGRIND_MAKE_MEM_DEFINED(good_key->data(), good_key->size());
  VALGRIND_MAKE_MEM_DEFINED(rejected_key->data(), rejected_key->size());

  std::array<std::uint8_t, 32> m{};
  m.fill(0x42);
  VALGRIND_MAKE_MEM_UNDEFINED(m.data(), m.size());
  auto chosen = mlkem::encapsulate(kp.ek, m);
  if (!chosen) return 2;
  VALGRIND_MAKE_MEM_DEFINED(chosen->key.data(), chosen->key.size());

  const bool ok = *good_key == enc->key && *rejected_key != enc->key;
  std::printf("decapsulation %s\n", ok ? "agrees" : "DISAGREES");
  return ok ? 0 : 1;
}
