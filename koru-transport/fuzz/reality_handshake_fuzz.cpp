// The REALITY client against server flights made from the input: the
// ServerHello checks, the encrypted flight under the real handshake keys
// (its order, the Certificate walk, the server Finished) and, behind a
// correct Finished, the check of the leaf: an Ed25519 certificate whose
// signature must be the HMAC of its key under the auth key, which our
// server derives from its REALITY key as a real one does; then the
// application records of the RealityStream.
// Input: REALITY flags (bits 0-2: profile, bit 3: offer X25519MLKEM768),
// chunk seed, read size, then the flight (tls_fuzz::tls13_flight), whose
// kind 4 pieces are leaves: 32 key bytes, a flag byte (bit 0: spoil the
// signature), then raw DER elements put into the to-be-signed part.
#include <koru_common/time/clock.hpp>
#include <cstdlib>

#include <openssl/hkdf.h>
#include <openssl/hmac.h>

#include "reality_tls.hpp"
#include "tls_fuzz_support.hpp"

namespace {

using namespace koru_transport;
using koru_fuzz::Bytes;

Bytes der(std::uint8_t tag, std::span<const std::uint8_t> content) {
  Bytes out = {tag};
  const std::size_t n = content.size();
  if (n < 128) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The Certificate message of a leaf signed the way a REALITY server signs.
Bytes reality_leaf(std::span<const std::uint8_t> piece, std::span<const std::uint8_t> hello,
                   std::span<const std::uint8_t, 32> client_x25519) {
  koru_fuzz::Input p{piece};
  std::array<std::uint8_t, 32> key{};
  const auto k = p.take(32);
  std::copy(k.begin(), k.end(), key.begin());
  const std::uint8_t flags = p.u8();
  const auto extra = p.rest();
  std::array<std::uint8_t, 32> shared{}, auth{};
  static constexpr std::string_view kInfo = "REALITY";
  if (hello.size() >= 26 && X25519(shared.data(), tls_fuzz::kServerPrivate, client_x25519.data()))
    HKDF(auth.data(), auth.size(), EVP_sha256(), shared.data(), shared.size(), hello.data() + 6, 20,
         reinterpret_cast<const std::uint8_t*>(kInfo.data()), kInfo.size());
  Bytes sig(65, 0);
  unsigned len = 0;
  HMAC(EVP_sha512(), auth.data(), auth.size(), key.data(), key.size(), sig.data() + 1, &len);
  if (flags & 1) sig[1 + flags % 64] ^= 1;
  const Bytes alg = der(0x30, der(0x06, Bytes{0x2B, 0x65, 0x70}));
  Bytes bits = {0};
  bits.insert(bits.end(), key.begin(), key.end());
  const Bytes tbs = der(
      0x30, cat({der(0xA0, der(0x02, Bytes{2})), der(0x02, Bytes{1}), Bytes(extra.begin(), extra.end()), alg,
                 der(0x30, {}), der(0x30, {}), der(0x30, {}), der(0x30, cat({alg, der(0x03, bits)}))}));
  const Bytes cert = der(0x30, cat({tbs, alg, der(0x03, sig)}));
  Bytes body = {0};
  tls13::put_u24(body, cert.size() + 5);
  tls13::put_u24(body, cert.size());
  body.insert(body.end(), cert.begin(), cert.end());
  tls13::put_u16(body, 0);
  return tls_fuzz::handshake_message(11, body);
}

// The body lives in a named function: GCC 12 mangles coroutine lambdas of an
// extern "C" function into clashing names.
int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const tls_fuzz::Lead lead(in);
  tls::RealityConfig config;
  X25519_public_from_private(config.public_key.data(), tls_fuzz::kServerPrivate);
  config.short_id = {1, 2, 3, 4, 5, 6, 7, 8};
  static const auto fixed = std::make_shared<koru_common::time::ManualTimeSource>(
      std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)));
  config.time = fixed;
  config.support_x25519mlkem768 = lead.flags & 8;
  const auto profile = static_cast<tls::RealityProfile>((lead.flags & 7) % 5);
  tls_fuzz::FlightHooks hooks;
  hooks.special = reality_leaf;
  std::string name = "cover.koru.example";
  std::vector<std::string> alpn = {"h2"};
  tls_fuzz::handshake_and_read(lead, in, hooks, [&](koru_common::ProxyStreamPtr server) {
    return reality_tls::connect(std::move(server), config, name, alpn, profile);
  });
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return one_input(data, size);
}
