/*
 * Checks the TLS 1.2 pseudorandom function with SHA-256 and SHA-384 against published outputs.
 * Each vector is computed at full length, then at shorter lengths, and then again through p_hash
 * with the label joined to the seed by hand.
 */
#include <gtest/gtest.h>

#include "crypto/vectors.hpp"
#include "koru_common/crypto/tls12_prf.hpp"

using namespace crypto_test;
namespace prf = koru_common::crypto::tls12_prf;

TEST(Tls12Prf, PublishedVectors) {
  // The P_SHA256 and P_SHA384 test vectors circulated on the IETF TLS list,
  // label "test label".
  struct Case {
    // The hash is part of the case because TLS 1.2 lets the cipher suite choose it; the other
    // fields are hex text.
    prf::Hash hash;
    const char* secret;
    const char* seed;
    const char* out;
  };
  const Case cases[] = {
      {prf::Hash::sha256, "9bbe436ba940f017b17652849a71db35", "a0ba9f936cda311827a6f796ffd5198c",
       "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa0"
       "22f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b6"
       "6"},
      {prf::Hash::sha384, "b80b733d6ceefcdc71566ea48e5567df", "cd665cf6a8447dd6ff8b27555edb7465",
       "7b0c18e9ced410ed1804f2cfa34a336a1c14dffb4900bb5fd7942107e81c83cde9ca0faa60be9fe34f82b1233c9146a0e534"
       "cb400fed2700884f9dc236f80edd8bfa961144c9e8d792eca722a7b32fc3d416d473ebc2c5fd4abfdad05d9184259b5bf8cd"
       "4d90fa0d31e2dec479e4f1a26066f2eea9a69236a3e52655c9e9aee691c8f3a26854308d5eaa3be85e0990703d73e56f"},
  };
  for (const auto& c : cases) {
    const Bytes want = unhex(c.out);
    // The size of the buffer decides how much output is generated.
    Bytes out(want.size());
    ASSERT_TRUE(prf::prf(c.hash, unhex(c.secret), "test label", unhex(c.seed), out));
    EXPECT_EQ(hex(out), c.out);
    // Shorter outputs are prefixes, whether or not they end on a block.
    for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 48u, 49u}) {
      // Length 0 must succeed too. 32 and 48 are the digest sizes of SHA-256 and SHA-384, so the
      // lengths stop just before, at and just after a block edge.
      Bytes part(n);
      ASSERT_TRUE(prf::prf(c.hash, unhex(c.secret), "test label", unhex(c.seed), part));
      EXPECT_EQ(part, Bytes(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n)));
    }
    // The label is the front of P_hash's seed.
    Bytes label_seed = {'t', 'e', 's', 't', ' ', 'l', 'a', 'b', 'e', 'l'};
    const Bytes seed = unhex(c.seed);
    // Label and seed are joined with no separator or length between them.
    label_seed.insert(label_seed.end(), seed.begin(), seed.end());
    ASSERT_TRUE(prf::p_hash(c.hash, unhex(c.secret), label_seed, out));
    EXPECT_EQ(hex(out), c.out);
  }
}
