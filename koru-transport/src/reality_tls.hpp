#pragma once
// The REALITY client's first message: the shaped ClientHello with the
// authentication token sealed into its session id.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <chrono>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>

#include "koru_transport/chunk_queue.hpp"
#include "koru_transport/stream_layer.hpp"

#include "koru_transport/tls/tls_options.hpp"
#include "koru_transport/transport_error.hpp"
#include "reality_hello.hpp"
#include "tls13/tls13.hpp"

namespace koru_transport::reality_tls {

inline constexpr std::string_view kTarget = "koru_transport::reality_tls";

struct SealedHello {
  std::vector<std::uint8_t> message;        // the ClientHello handshake message
  std::array<std::uint8_t, 32> auth_key{};  // authenticates the server (its certificate's keyed signature)
};

// Builds the ClientHello (a zero session id), derives the auth key
// (HKDF-SHA256, salt = client random[0..20), info "REALITY") from the X25519
// shared secret with the server's public key, and seals the token 1A 0A 1F 00
// | Unix seconds (u32) | short id with AES-256-GCM (nonce = client
// random[20..32), the whole message as associated data) into the session id.
koru_common::Result<SealedHello, TransportError> seal_session_id(
    const tls::RealityConfig& config, const reality_hello::ClientHelloInputs& inputs,
    std::span<const std::uint8_t, 32> shared_secret,
    const reality_hello::RandomSource& random = reality_hello::secure_random_u32);

// The engine's record protection with this client's error texts: one
// protected record (header 17 03 03) of `plaintext` with `inner_type`
// appended to `out`.
koru_common::Result<void, TransportError> seal_record(tls13::RecordLayer& keys, std::uint8_t inner_type,
                                                      std::span<const std::uint8_t> plaintext,
                                                      std::vector<std::uint8_t>& out);
// Opens a record body in place; the inner type and the plaintext length
// ("TLS ciphertext too short", "TLS record decrypt: ...", "TLS inner
// plaintext missing type").
koru_common::Result<std::pair<std::uint8_t, std::size_t>, TransportError> open_record(
    tls13::RecordLayer& keys, std::span<const std::uint8_t, 5> header, std::span<std::uint8_t> body);

// The fields of a ServerHello the client uses; the structural checks
// ("invalid ServerHello", "truncated ServerHello", "TLS parser truncated
// input", the version, HelloRetryRequest, compression and key-share texts).
struct ServerHello {
  std::uint16_t suite = 0;
  std::vector<std::uint8_t> session_id;
  std::uint16_t group = 0;
  std::vector<std::uint8_t> key;
};
koru_common::Result<ServerHello, TransportError> parse_server_hello(std::span<const std::uint8_t> message);

// HMAC-SHA512 of the leaf's Ed25519 key under the auth key must be the
// certificate's signature.
koru_common::Result<void, TransportError> verify_server_certificate(
    std::span<const std::uint8_t> der, std::span<const std::uint8_t, 32> auth_key);

// The REALITY handshake over `inner` within `limit`; the RealityStream.
asio::awaitable<StreamResult> connect(koru_common::ProxyStreamPtr inner, const tls::RealityConfig& config,
                                      std::string server_name, std::vector<std::string> alpn,
                                      tls::RealityProfile profile,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace koru_transport::reality_tls

namespace koru_transport::tls {

// The stream of an established REALITY connection: TLS 1.3 application
// records over the inner stream.
class RealityStream final : public koru_common::ProxyStream {
 public:
  RealityStream(koru_common::ProxyStreamPtr inner, tls13::RecordLayer read, tls13::RecordLayer write)
      : inner_(std::move(inner)), read_(std::move(read)), write_(std::move(write)) {}

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;

  void enable_raw_read() noexcept { raw_read_ = true; }
  void enable_raw_write() noexcept { raw_write_ = true; }
  std::size_t pending_output() const noexcept { return pending_.size(); }

 private:
  // Writes the pending ciphertext out (at once when another operation is
  // doing so); after an error the stream is failed.
  asio::awaitable<koru_common::IoResult<void>> drain();

  koru_common::ProxyStreamPtr inner_;
  tls13::RecordLayer read_;
  tls13::RecordLayer write_;
  std::array<std::uint8_t, 5> header_{};
  std::size_t header_got_ = 0;
  std::vector<std::uint8_t> body_;
  std::size_t body_got_ = 0;
  std::size_t window_start_ = 0;
  std::size_t window_end_ = 0;
  ChunkQueue pending_;
  std::optional<koru_common::IoError> failed_;
  bool raw_read_ = false;
  bool raw_write_ = false;
};

}  // namespace koru_transport::tls
