/*
 * Checks ML-KEM-768 key generation, encapsulation and decapsulation against recorded vectors,
 * against its own round trips and against a Python oracle. Fixed seeds and a fixed message make
 * most results repeatable, and the random paths are checked by decapsulating what they produce.
 * Two kinds of failure are kept apart throughout: a malformed key or a ciphertext of the wrong
 * size gives an error, while an altered ciphertext of the right size still gives a key, the one
 * rejection_key() computes independently.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto/vectors.hpp"
#include "koru_common/crypto/mlkem768.hpp"
#include "koru_common/crypto/sha3.hpp"
#include "koru_test/require_peer.hpp"

using namespace crypto_test;
namespace mlkem = koru_common::crypto::mlkem768;
namespace sha3 = koru_common::crypto::sha3;

namespace {

// Precondition: b holds at least 64 bytes, since the span takes that many without looking at the
// size.
std::span<const std::uint8_t, 64> seed_of(const Bytes& b) {
  return std::span<const std::uint8_t, 64>(b.data(), 64);
}

// J(z || c), the key a rejected ciphertext must give.
std::string rejection_key(const mlkem::DecapsulationKey& dk, std::span<const std::uint8_t> c) {
  // z is the last 32 bytes of the decapsulation key.
  Bytes in(dk.end() - 32, dk.end());
  in.insert(in.end(), c.begin(), c.end());
  std::array<std::uint8_t, 32> out;
  sha3::shake256(in, out);
  return hex(out);
}

// Turns either outcome into text, so one comparison covers both and a mismatch shows the key or
// the error message.
std::string secret(const koru_common::Result<mlkem::SharedSecret, mlkem::Error>& r) {
  return r ? hex(*r) : std::string(mlkem::to_string(r.error()));
}

// Sets 12-bit coefficient i of the encoded vector t to v.
void set_coefficient(std::span<std::uint8_t> ek, std::size_t i, unsigned v) {
  // Two coefficients share three bytes. For i = 767 the group starts at 383 * 3 = 1149 and ends at
  // 1151, the last byte of t.
  std::uint8_t* p = ek.data() + i / 2 * 3;
  if (i % 2 == 0) {
    // With v = 3329 (0xd01), p[0] becomes 0x01 and the low nibble of p[1] becomes 0xd; the high
    // nibble belongs to the odd neighbour and is kept.
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>((p[1] & 0xf0) | (v >> 8));
  } else {
    // With v = 0xd01, the high nibble of p[1] becomes 1 and p[2] becomes 0xd0; the low nibble
    // belongs to the even neighbour.
    p[1] = static_cast<std::uint8_t>((p[1] & 0x0f) | ((v & 0x0f) << 4));
    p[2] = static_cast<std::uint8_t>(v >> 4);
  }
}

}  // namespace

TEST(MlKem768, OracleVectorsFromSeeds) {
  const auto records = read_records("data/crypto/mlkem768.txt");
  // The exact count keeps a missing vector file from passing as an empty loop.
  ASSERT_EQ(records.size(), 6u);
  for (const auto& r : records) {
    const Bytes seed = unhex(r.at("seed"));
    SCOPED_TRACE("seed " + r.at("seed").substr(0, 16));
    const auto kp = mlkem::keygen_from_seed(seed_of(seed));
    EXPECT_EQ(hex(kp.ek), r.at("ek"));
    // dk = dk_pke || ek || H(ek) || z
    EXPECT_TRUE(std::equal(kp.ek.begin(), kp.ek.end(), kp.dk.begin() + 1152));
    // The 1184-byte ek starts at 1152, so its hash starts at 1152 + 1184 = 2336 and z follows at
    // 2368.
    EXPECT_EQ(hex(std::span(kp.dk).subspan(2336, 32)), hex(sha3::sha3_256(kp.ek)));
    // The first 64 hex digits of the seed are skipped; the other 32 bytes must be stored unchanged
    // as z.
    EXPECT_EQ(hex(std::span(kp.dk).last(32)), r.at("seed").substr(64));
    EXPECT_EQ(secret(mlkem::decapsulate(kp.dk, unhex(r.at("ct")))), r.at("ss"));
    // A flipped bit is rejected implicitly: the oracle's key, which is J(z || c).
    const Bytes bad = unhex(r.at("bad_ct"));
    EXPECT_EQ(secret(mlkem::decapsulate(kp.dk, bad)), r.at("bad_ss"));
    EXPECT_EQ(rejection_key(kp.dk, bad), r.at("bad_ss"));
  }
}

TEST(MlKem768, EncapsulationRoundTripsAndRejection) {
  Bytes seed(64);
  // The narrowing cast wraps the values at 256, which gives a fixed seed with varied bytes.
  for (std::size_t i = 0; i < 64; ++i) seed[i] = static_cast<std::uint8_t>(7 * i + 1);
  const auto kp = mlkem::keygen_from_seed(seed_of(seed));
  std::array<std::uint8_t, 32> m{};
  m.fill(0x5a);
  const auto enc = mlkem::encapsulate(kp.ek, m);
  ASSERT_TRUE(enc);
  // Deterministic in m; a fresh m gives a fresh ciphertext.
  EXPECT_EQ(mlkem::encapsulate(kp.ek, m)->ciphertext, enc->ciphertext);
  EXPECT_EQ(secret(mlkem::decapsulate(kp.dk, enc->ciphertext)), hex(enc->key));
  // Without m the function draws its own, so only the round trip can be checked here.
  const auto fresh = mlkem::encapsulate(kp.ek);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->ciphertext, enc->ciphertext);
  EXPECT_EQ(secret(mlkem::decapsulate(kp.dk, fresh->ciphertext)), hex(fresh->key));

  // Any changed bit, in u's part or in v's, gives J(z || c') and never K.
  for (std::size_t bit : {0u, 7u, 4000u, 8 * 960u - 1, 8 * 960u, 8 * 1088u - 1}) {
    // u fills the first 960 bytes and v the remaining 128. The chosen bits include both sides of
    // that border: bit 7679 is the top bit of byte 959, and bit 7680 is the lowest bit of byte
    // 960.
    auto bad = enc->ciphertext;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    const std::string got = secret(mlkem::decapsulate(kp.dk, bad));
    EXPECT_EQ(got, rejection_key(kp.dk, bad)) << "bit " << bit;
    EXPECT_NE(got, hex(enc->key));
  }
  // Another key pair's secret key also gives its own rejection key.
  const auto other = mlkem::generate();
  ASSERT_TRUE(other);
  EXPECT_EQ(secret(mlkem::decapsulate(other->dk, enc->ciphertext)),
            rejection_key(other->dk, enc->ciphertext));
  // The seed that generate() hands out must be enough to rebuild the same decapsulation key.
  std::array<std::uint8_t, 64> seed_out{};
  const auto again = mlkem::generate(&seed_out);
  ASSERT_TRUE(again);
  EXPECT_EQ(mlkem::keygen_from_seed(seed_out).dk, again->dk);
}

TEST(MlKem768, KeyAndCiphertextChecks) {
  const auto kp = mlkem::keygen_from_seed(seed_of(Bytes(64, 9)));
  struct EkCase {
    std::size_t coefficient;
    unsigned value;
    bool ok;
  };
  // Coefficients sit at both nibble alignments; q - 1 is the largest allowed.
  const EkCase ek_cases[] = {
      {0, 3329, false}, {1, 3329, false}, {767, 4095, false}, {400, 3328, true}, {401, 0, true}};
  for (const auto& c : ek_cases) {
    // Each case starts from a copy of the valid key, so one altered coefficient is the only
    // difference.
    Bytes ek(kp.ek.begin(), kp.ek.end());
    set_coefficient(ek, c.coefficient, c.value);
    const auto checked = mlkem::check_encapsulation_key(ek);
    EXPECT_EQ(checked.has_value(), c.ok) << c.coefficient << " = " << c.value;
    // Encapsulation must apply the same check itself, without relying on the caller to have run
    // it.
    const auto enc = mlkem::encapsulate(ek);
    EXPECT_EQ(enc.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(enc.error(), mlkem::Error::encapsulation_key_modulus);
    }
  }
  const Bytes short_ek(kp.ek.begin(), kp.ek.end() - 1);
  EXPECT_EQ(mlkem::encapsulate(short_ek).error(), mlkem::Error::encapsulation_key_size);
  EXPECT_EQ(mlkem::to_string(mlkem::Error::encapsulation_key_size),
            "ML-KEM-768: encapsulation key is not 1184 bytes");

  const auto enc = mlkem::encapsulate(kp.ek);
  ASSERT_TRUE(enc);
  Bytes dk(kp.dk.begin(), kp.dk.end());
  EXPECT_TRUE(mlkem::check_decapsulation_key(dk));
  dk[1152 + 5] ^= 1;  // the embedded ek no longer matches H(ek)
  EXPECT_EQ(secret(mlkem::decapsulate(dk, enc->ciphertext)),
            mlkem::to_string(mlkem::Error::decapsulation_key_hash));
  // Flipping the bit again restores ek, so the next failure can come only from the stored hash.
  dk[1152 + 5] ^= 1;
  dk[2336] ^= 1;  // the stored hash itself
  EXPECT_EQ(mlkem::check_decapsulation_key(dk).error(), mlkem::Error::decapsulation_key_hash);
  // The hash is still wrong at this point, yet the size error is expected, so the size has to be
  // checked first.
  dk.pop_back();
  EXPECT_EQ(mlkem::check_decapsulation_key(dk).error(), mlkem::Error::decapsulation_key_size);
  // One extra byte must be reported as an error and not turned into a rejection key.
  const Bytes long_ct = [&] {
    Bytes c(enc->ciphertext.begin(), enc->ciphertext.end());
    c.push_back(0);
    return c;
  }();
  EXPECT_EQ(secret(mlkem::decapsulate(kp.dk, long_ct)), mlkem::to_string(mlkem::Error::ciphertext_size));
}

// The oracle decapsulates our ciphertexts, deterministic and random ones
// (crypto/mlkem_oracle.py: python3-cryptography's ML-KEM, or where it has
// none crypto/mlkem768.py once that agrees with the recorded vectors).
TEST(MlKem768, OracleDecapsulatesOurCiphertexts) {
  KORU_REQUIRE_PEER(run("/usr/bin/python3 -c 'pass'"), "/usr/bin/python3 is not installed");
  const auto file = std::filesystem::temp_directory_path() / ("koru_mlkem_" + std::to_string(::getpid()));
  std::ostringstream lines;
  std::vector<std::string> want;
  for (int i = 0; i < 4; ++i) {
    Bytes seed(64);
    for (std::size_t j = 0; j < 64; ++j) seed[j] = static_cast<std::uint8_t>(31 * i + 3 * j);
    const auto kp = mlkem::keygen_from_seed(seed_of(seed));
    std::array<std::uint8_t, 32> m;
    m.fill(static_cast<std::uint8_t>(i));
    // Odd rounds use the fixed m and even rounds a random one, so the oracle sees two ciphertexts
    // of each kind.
    const auto enc = i % 2 ? mlkem::encapsulate(kp.ek, m) : mlkem::encapsulate(kp.ek);
    ASSERT_TRUE(enc);
    lines << hex(seed) << ' ' << hex(enc->ciphertext) << '\n';
    want.push_back(hex(enc->key));
  }
  // The temporary stream is closed here, before the oracle reads the file.
  std::ofstream(file) << lines.str();
  const auto out = run("/usr/bin/python3 crypto/mlkem_oracle.py < " + file.string());
  // Removed before the assertion, so a failing oracle does not leave the file behind.
  std::filesystem::remove(file);
  ASSERT_TRUE(out);
  std::istringstream got(*out);
  // The oracle answers one line per input in the same order. A missing line reads as empty and
  // fails its comparison.
  for (const auto& w : want) {
    std::string line;
    std::getline(got, line);
    EXPECT_EQ(line, w);
  }
}
