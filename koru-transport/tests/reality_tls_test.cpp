// The sealed REALITY session id: opened here with BoringSSL and by a
// separate implementation (python3's cryptography) the way a server opens
// it, the token's fields, fresh seals per message, and the clock refusal.

#include <cstdio>

#include <gtest/gtest.h>

#include <openssl/aead.h>
#include <openssl/curve25519.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/rand.h>
#include <koru_common/time/clock.hpp>

#include "reality_tls.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace koru_transport;
using namespace std::chrono;

std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (std::uint8_t v : b) out += fmt::format("{:02x}", v);
  return out;
}

struct Keys {
  std::array<std::uint8_t, 32> client_pub{}, client_priv{}, server_pub{}, server_priv{}, shared{};
  Keys() {
    X25519_keypair(client_pub.data(), client_priv.data());
    X25519_keypair(server_pub.data(), server_priv.data());
    EXPECT_EQ(X25519(shared.data(), client_priv.data(), server_pub.data()), 1);
  }
};

tls::RealityConfig config_at(system_clock::time_point t) {
  tls::RealityConfig c;
  c.short_id = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x00, 0x00, 0x00};
  c.time = std::make_shared<koru_common::time::ManualTimeSource>(t);
  return c;
}

reality_hello::ClientHelloInputs inputs_for(const Keys& k) {
  reality_hello::ClientHelloInputs in;
  in.server_name = "cover.koru.example";
  in.profile = tls::RealityProfile::Chrome;
  RAND_bytes(in.client_random.data(), in.client_random.size());
  in.x25519_public = k.client_pub;
  return in;
}

// Opens the session id as the server does: the token, or none.
std::optional<std::array<std::uint8_t, 16>> open(const Keys& k, std::vector<std::uint8_t> message) {
  std::array<std::uint8_t, 32> shared{};
  if (X25519(shared.data(), k.server_priv.data(), k.client_pub.data()) != 1) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  static constexpr std::string_view info = "REALITY";
  HKDF(key.data(), key.size(), EVP_sha256(), shared.data(), shared.size(), message.data() + 6, 20,
       reinterpret_cast<const std::uint8_t*>(info.data()), info.size());
  std::array<std::uint8_t, 32> sealed{};
  std::copy(message.begin() + 39, message.begin() + 71, sealed.begin());
  std::fill(message.begin() + 39, message.begin() + 71, 0);
  bssl::ScopedEVP_AEAD_CTX ctx;
  EVP_AEAD_CTX_init(ctx.get(), EVP_aead_aes_256_gcm(), key.data(), key.size(), 16, nullptr);
  std::array<std::uint8_t, 16> token{};
  std::size_t len = 0;
  if (!EVP_AEAD_CTX_open(ctx.get(), token.data(), &len, token.size(), message.data() + 26, 12, sealed.data(),
                         sealed.size(), message.data(), message.size()))
    return std::nullopt;
  return token;
}

TEST(RealitySeal, ServerOpensTheTokenWithTheSameAuthKey) {
  const Keys k;
  const auto at = system_clock::time_point(seconds(1767225600));  // 2026-01-01
  auto sealed = reality_tls::seal_session_id(config_at(at), inputs_for(k), k.shared);
  ASSERT_TRUE(sealed) << sealed.error().message();
  const auto token = open(k, sealed->message);
  ASSERT_TRUE(token);
  EXPECT_EQ(hex(*token), "1a0a1f00" + fmt::format("{:08x}", 1767225600u) + "deadbeef01000000");

  // The same inputs sealed twice in the same second differ: the random, the
  // nonce and the associated data are fresh.
  auto again = reality_tls::seal_session_id(config_at(at), inputs_for(k), k.shared);
  ASSERT_TRUE(again);
  EXPECT_NE(std::vector<std::uint8_t>(sealed->message.begin() + 39, sealed->message.begin() + 71),
            std::vector<std::uint8_t>(again->message.begin() + 39, again->message.begin() + 71));
}

TEST(RealitySeal, AnIndependentImplementationAgrees) {
  const Keys k;
  auto sealed = reality_tls::seal_session_id(config_at(system_clock::time_point(seconds(1700000000))),
                                             inputs_for(k), k.shared);
  ASSERT_TRUE(sealed);
  KORU_REQUIRE_PEER(koru_test::have_python_modules("cryptography"), "python3-cryptography is needed");
  const std::string command = "/usr/bin/python3 data/reality_open.py " + hex(k.server_priv) + " " + hex(k.client_pub) +
                              " " + hex(sealed->message) + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int rc = ::pclose(p);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out,
            hex(sealed->auth_key) + "\n1a0a1f00" + fmt::format("{:08x}", 1700000000u) + "deadbeef01000000\n");
}

TEST(RealitySeal, ClockBeforeTheEpochIsRefused) {
  const Keys k;
  auto sealed =
      reality_tls::seal_session_id(config_at(system_clock::time_point(-seconds(5))), inputs_for(k), k.shared);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().kind(), TransportErrorKind::Tls);
  EXPECT_EQ(sealed.error().message(), "tls handshake: system clock before the Unix epoch: 5s");
}

}  // namespace
