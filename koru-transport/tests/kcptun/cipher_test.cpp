// The KCP packet ciphers: every crypt name seals and opens packets of odd
// and even lengths, fresh nonces, the open errors, the plain parts of Xor and
// Salsa20, and the hand-written TEA and XTEA against known answers.

#include <gtest/gtest.h>

#include "koru_transport/kcptun/cipher.hpp"

namespace {

using namespace koru_transport::kcptun;

std::array<std::uint8_t, 32> pass() {
  std::array<std::uint8_t, 32> p{};
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return p;
}

std::vector<std::uint8_t> packet(const KcpCipher& c, std::size_t payload, std::uint8_t fill = 0x5A) {
  std::vector<std::uint8_t> d(c.header_size(), 0);
  for (std::size_t i = 0; i < payload; ++i) d.push_back(static_cast<std::uint8_t>(fill + i));
  return d;
}

const char* kNames[] = {"null",    "none", "xor",      "salsa20",     "aes-128",
                        "aes-192", "aes",  "blowfish", "twofish",     "cast5",
                        "3des",    "tea",  "xtea",     "aes-128-gcm", "anything-else"};

TEST(KcpCipher, EveryNameSealsAndOpens) {
  const auto p = pass();
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    const KcpCipher c = KcpCipher::from_name(name, p);
    for (std::size_t len :
         {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{1381}}) {
      SCOPED_TRACE(len);
      auto a = packet(c, len), b = packet(c, len);
      const auto plain =
          std::vector<std::uint8_t>(a.begin() + static_cast<std::ptrdiff_t>(c.header_size()), a.end());
      c.seal(a);
      c.seal(b);
      if (c.kind() != KcpCipher::Kind::Null) {
        EXPECT_NE(a, b);
      }
      if (c.kind() == KcpCipher::Kind::Aead) {
        EXPECT_EQ(a.size(), 12 + len + 16);
      }
      auto opened = c.open(a);
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()), plain);
    }
  }
}

TEST(KcpCipher, OpenErrors) {
  const auto p = pass();
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* text;
  } cases[] = {
      {"aes-128-gcm", [](auto& d) { d.resize(27); }, "kcp: short aead packet"},
      {"aes-128-gcm", [](auto& d) { d[5] ^= 1; }, "kcp: gcm open"},
      {"aes-128-gcm", [](auto& d) { d[20] ^= 0x80; }, "kcp: gcm open"},
      {"aes-128-gcm", [](auto& d) { d.back() ^= 1; }, "kcp: gcm open"},
      {"aes", [](auto& d) { d.resize(19); }, "kcp: short crypted packet"},
      {"aes", [](auto& d) { d[16] ^= 1; }, "kcp: packet crc mismatch"},
      {"tea", [](auto& d) { d[30] ^= 4; }, "kcp: packet crc mismatch"},
      {"none", [](auto& d) { d[25] ^= 4; }, "kcp: packet crc mismatch"},
      {"xor", [](auto& d) { d[19] ^= 4; }, "kcp: packet crc mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.text);
    const KcpCipher k = KcpCipher::from_name(c.name, p);
    auto d = packet(k, 40);
    k.seal(d);
    c.damage(d);
    auto r = k.open(d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), koru_common::IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), c.text);
  }
  // The smallest packets open to nothing; the nonce of None and Xor is not
  // covered by the checksum.
  for (const char* name : {"aes-128-gcm", "aes", "none", "xor"}) {
    const KcpCipher k = KcpCipher::from_name(name, p);
    auto d = packet(k, 0);
    k.seal(d);
    if (k.kind() == KcpCipher::Kind::None || k.kind() == KcpCipher::Kind::Xor) d[3] ^= 0xFF;
    auto r = k.open(d);
    ASSERT_TRUE(r) << name;
    EXPECT_TRUE(r->empty());
  }
  auto any = std::vector<std::uint8_t>{1, 2, 3};
  EXPECT_EQ(KcpCipher::from_name("null", p).open(any)->size(), 3u);
}

TEST(KcpCipher, PlainPartsOfXorAndSalsa20) {
  const auto p = pass();
  const KcpCipher x = KcpCipher::from_name("xor", p);
  std::vector<std::uint8_t> big(1600, 0x11);
  const auto copy = big;
  x.transform(big, false);
  EXPECT_TRUE(std::equal(big.begin() + 1500, big.end(), copy.begin() + 1500));
  EXPECT_NE(std::vector<std::uint8_t>(big.begin(), big.begin() + 1500),
            std::vector<std::uint8_t>(copy.begin(), copy.begin() + 1500));
  const auto table = xor_table(p);
  EXPECT_EQ(big[0], copy[0] ^ table[0]);

  const KcpCipher s = KcpCipher::from_name("salsa20", p);
  std::vector<std::uint8_t> d(64, 0x22);
  const auto before = d;
  s.transform(d, false);
  EXPECT_TRUE(std::equal(d.begin(), d.begin() + 8, before.begin()));
  EXPECT_FALSE(std::equal(d.begin() + 8, d.end(), before.begin() + 8));
}

TEST(KcpCipher, TeaAndXteaKnownAnswers) {
  // XTEA (32 cycles), the published vector for key 00..0f.
  std::array<std::uint8_t, 16> key{};
  for (std::size_t i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  std::uint8_t block[8] = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48};
  make_xtea(key)->encrypt_block(block);
  EXPECT_EQ(std::vector<std::uint8_t>(block, block + 8),
            (std::vector<std::uint8_t>{0x49, 0x7d, 0xf3, 0xd0, 0x72, 0x61, 0x2c, 0xb5}));
  // TEA runs 16 rounds here; the usual 64-round answer for the zero key and
  // block (41ea3a0a 94baa940) must not come out.
  std::array<std::uint8_t, 16> zero{};
  std::uint8_t z[8] = {};
  make_tea(zero)->encrypt_block(z);
  EXPECT_NE(std::vector<std::uint8_t>(z, z + 8),
            (std::vector<std::uint8_t>{0x41, 0xea, 0x3a, 0x0a, 0x94, 0xba, 0xa9, 0x40}));
}

}  // namespace
