#include "reality_tls.hpp"

#include <chrono>

#include <openssl/aead.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>

#include <koru_common/protocol_clock.hpp>

#include "tls/boring_stream.hpp"

namespace koru_transport::reality_tls {

using koru_common::fail;

namespace {

constexpr std::size_t kSessionIdOffset = 39;
constexpr std::size_t kRandomOffset = 6;

std::string duration_text(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto rest = d - secs;
  if (rest.count() == 0) return fmt::format("{}s", secs.count());
  return fmt::format("{}.{:09}s", secs.count(), rest.count());
}

}  // namespace

koru_common::Result<SealedHello, TransportError> seal_session_id(const tls::RealityConfig& config,
                                                                  const reality_hello::ClientHelloInputs& inputs,
                                                                  std::span<const std::uint8_t, 32> shared_secret,
                                                                  const reality_hello::RandomSource& random) {
  auto built = reality_hello::build_client_hello(inputs, random);
  if (!built) return fail(std::move(built.error()));
  SealedHello out;
  out.message = std::move(*built);
  const std::uint8_t* client_random = out.message.data() + kRandomOffset;

  static constexpr std::string_view kInfo = "REALITY";
  if (!HKDF(out.auth_key.data(), out.auth_key.size(), EVP_sha256(), shared_secret.data(), shared_secret.size(),
            client_random, 20, reinterpret_cast<const std::uint8_t*>(kInfo.data()), kInfo.size()))
    return fail(TransportError::tls("Reality HKDF: " + tls::boring_stream::error_queue_text()));

  const auto now = config.clock ? config.clock() : koru_common::protocol_now();
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < std::chrono::nanoseconds(0))
    return fail(TransportError::tls("system clock before the Unix epoch: " +
                                    duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(-since_epoch))));
  const auto t = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

  std::array<std::uint8_t, 16> token{0x1A, 0x0A, 0x1F, 0x00, static_cast<std::uint8_t>(t >> 24),
                                     static_cast<std::uint8_t>(t >> 16), static_cast<std::uint8_t>(t >> 8),
                                     static_cast<std::uint8_t>(t)};
  std::copy(config.short_id.begin(), config.short_id.end(), token.begin() + 8);

  bssl::ScopedEVP_AEAD_CTX aead;
  if (!EVP_AEAD_CTX_init(aead.get(), EVP_aead_aes_256_gcm(), out.auth_key.data(), out.auth_key.size(),
                         EVP_AEAD_DEFAULT_TAG_LENGTH, nullptr))
    return fail(TransportError::tls("Reality AES-GCM key: " + tls::boring_stream::error_queue_text()));
  std::array<std::uint8_t, 48> sealed{};
  std::size_t sealed_len = 0;
  if (!EVP_AEAD_CTX_seal(aead.get(), sealed.data(), &sealed_len, sealed.size(), client_random + 20, 12, token.data(),
                         token.size(), out.message.data(), out.message.size()))
    return fail(TransportError::tls("Reality session_id seal: " + tls::boring_stream::error_queue_text()));
  if (sealed_len != 32) return fail(TransportError::tls("Reality session_id must be exactly 32 bytes"));
  std::copy(sealed.begin(), sealed.begin() + 32, out.message.begin() + kSessionIdOffset);
  return out;
}

}  // namespace koru_transport::reality_tls
