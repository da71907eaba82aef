// Packet protection keys against the published vectors of RFC 9001
// Appendix A: the Initial secrets and keys of both sides for the client's
// destination connection id 0x8394c8f03e515708, the header-protection masks
// of the client's Initial and the server's Initial, and the ChaCha20-Poly1305
// short-header example with its key update.

#include <gtest/gtest.h>

#include <string>

#include "quic/quic_keys.hpp"

namespace {

using namespace koru_transport::quic;

std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string to_hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

TEST(QuicKeys, InitialSecretsAndKeysOfBothSides) {
  const auto secrets = initial_secrets(hex("8394c8f03e515708"));
  struct Case {
    const char* side;
    const std::vector<std::uint8_t>& secret;
    const char* expect_secret;
    const char* key;
    const char* iv;
    const char* hp;
  };
  const Case cases[] = {
      {"client", secrets.client, "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea",
       "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2"},
      {"server", secrets.server, "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b",
       "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e", "c206b8d9b9f0f37644430b490eeaa314"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    EXPECT_EQ(to_hex(c.secret), c.expect_secret);
    const PacketKeys keys = packet_keys(Suite::Aes128Gcm, c.secret);
    EXPECT_EQ(to_hex(keys.key), c.key);
    EXPECT_EQ(to_hex(keys.iv), c.iv);
    EXPECT_EQ(to_hex(keys.hp), c.hp);
  }
}

TEST(QuicKeys, HeaderProtectionMasks) {
  struct Case {
    const char* name;
    Suite suite;
    const char* hp;
    const char* sample;
    const char* mask;
  };
  const Case cases[] = {
      {"client Initial (A.2)", Suite::Aes128Gcm, "9f50449e04a0e810283a1e9933adedd2",
       "d1b1c98dd7689fb8ec11d242b123dc9b", "437b9aec36"},
      {"server Initial (A.3)", Suite::Aes128Gcm, "c206b8d9b9f0f37644430b490eeaa314",
       "2cd0991cd25b0aac406a5816b6394100", "2ec0d8356a"},
      {"ChaCha20 short header (A.5)", Suite::Chacha20Poly1305,
       "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4", "5e5cd55c41f69080575d7999c25a5bfb",
       "aefefe7d03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sample = hex(c.sample);
    std::array<std::uint8_t, 5> mask{};
    ASSERT_TRUE(header_protection_mask(c.suite, hex(c.hp), std::span<const std::uint8_t, 16>(sample.data(), 16), mask));
    EXPECT_EQ(to_hex(mask), c.mask);
  }
}

TEST(QuicKeys, Chacha20KeysAndKeyUpdate) {
  const auto secret = hex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
  const PacketKeys keys = packet_keys(Suite::Chacha20Poly1305, secret);
  EXPECT_EQ(to_hex(keys.key), "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(to_hex(keys.iv), "e0459b3474bdd0e44a41c144");
  EXPECT_EQ(to_hex(keys.hp), "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  EXPECT_EQ(to_hex(next_secret(Suite::Chacha20Poly1305, secret)),
            "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");
}

}  // namespace
