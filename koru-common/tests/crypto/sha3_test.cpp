/*
 * Checks the SHA-3 hashes and the SHAKE extendable outputs against fixed digests and a vector
 * file. Each vector goes through the one-shot functions and then through a Sponge fed and drained
 * in random pieces, and both must give the recorded bytes.
 */
#include <gtest/gtest.h>

#include <random>

#include "crypto/vectors.hpp"
#include "koru_common/crypto/sha3.hpp"

using namespace crypto_test;
namespace sha3 = koru_common::crypto::sha3;

namespace {

// The length field is a decimal count of pattern bytes, except that "a3" stands for 200 bytes of
// 0xa3.
Bytes input_for(const std::string& len) { return len == "a3" ? Bytes(200, 0xa3) : pattern(std::stoul(len)); }

// The sponge is taken by value, so the caller's object keeps its state.
Bytes squeeze_chunked(sha3::Sponge s, std::span<const std::uint8_t> in, std::size_t out_len,
                      std::mt19937& rng) {
  // Absorb and squeeze in random pieces, empty ones included.
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t n = std::min<std::size_t>(rng() % 200, in.size() - i);
    s.absorb(in.subspan(i, n));
    i += n;
  }
  Bytes out(out_len);
  for (std::size_t i = 0; i < out_len;) {
    // Draws run from 0 to 199 and are capped by what is left, so a piece can be empty or cross a
    // rate boundary.
    const std::size_t n = std::min<std::size_t>(rng() % 200, out_len - i);
    s.squeeze(std::span(out).subspan(i, n));
    i += n;
  }
  return out;
}

}  // namespace

TEST(Sha3, ShortMessages) {
  // "abc" from the FIPS 202 examples.
  const Bytes abc = {'a', 'b', 'c'};
  EXPECT_EQ(hex(sha3::sha3_256(abc)), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(hex(sha3::sha3_512(abc)),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e39340"
            "57340b4cf408d5a56592f8274eec53f0");
}

TEST(Sha3, VectorsAtRateBoundaries) {
  const auto records = read_records("data/crypto/sha3.txt");
  ASSERT_EQ(records.size(), 13u);
  std::mt19937 rng(1);
  for (const auto& r : records) {
    const Bytes in = input_for(r.at("len"));
    SCOPED_TRACE("len " + r.at("len"));
    EXPECT_EQ(hex(sha3::sha3_256(in)), r.at("sha3_256"));
    EXPECT_EQ(hex(sha3::sha3_512(in)), r.at("sha3_512"));
    // 300 bytes is more than one block at either rate, 168 for SHAKE128 and 136 for SHAKE256, so
    // squeezing has to permute again.
    Bytes out(300);
    sha3::shake128(in, out);
    EXPECT_EQ(hex(out), r.at("shake128"));
    sha3::shake256(in, out);
    EXPECT_EQ(hex(out), r.at("shake256"));
    // The same bytes through arbitrary absorb and squeeze pieces.
    EXPECT_EQ(hex(squeeze_chunked(sha3::shake128(), in, 300, rng)), r.at("shake128"));
    EXPECT_EQ(hex(squeeze_chunked(sha3::shake256(), in, 300, rng)), r.at("shake256"));
    // The rate is the 200-byte state less twice the digest size: 200 - 64 = 136 here and 200 - 128
    // = 72 below. 0x06 is the SHA-3 padding byte, which differs from SHAKE's.
    EXPECT_EQ(hex(squeeze_chunked(sha3::Sponge(136, 0x06), in, 32, rng)), r.at("sha3_256"));
    EXPECT_EQ(hex(squeeze_chunked(sha3::Sponge(72, 0x06), in, 64, rng)), r.at("sha3_512"));
  }
}
