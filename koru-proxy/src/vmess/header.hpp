#pragma once
// The VMess AEAD request and response headers: the nested-HMAC key
// derivation, the sealed request header with the connection's body secrets,
// and the reader of the server's response header.

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/metadata.hpp>
#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>

namespace koru_proxy::vmess {

using Key16 = std::array<std::uint8_t, 16>;

// The derivation of every VMess AEAD key: level 0 is SHA-256, level i an
// HMAC (64-byte block) keyed with path[i-1] over level i-1; the result is the
// last level over `input`.
std::array<std::uint8_t, 32> kdf(std::initializer_list<std::span<const std::uint8_t>> path,
                                 std::span<const std::uint8_t> input);

// MD5 of the user id followed by the fixed VMess constant.
Key16 command_key(const std::array<std::uint8_t, 16>& user_id);

std::uint32_t crc32(std::span<const std::uint8_t> data) noexcept;
std::uint32_t fnv1a32(std::span<const std::uint8_t> data) noexcept;

// The auth id: AES-128 (one block) under the auth id key of `cmd_key` of
// time (8 bytes), random (4 bytes) and their CRC-32.
Key16 auth_id(const Key16& cmd_key, std::uint64_t unix_seconds, std::array<std::uint8_t, 4> random);

enum class Command : std::uint8_t { Tcp = 0, Udp = 1, Mux = 2 };

struct RequestHeader {
  std::vector<std::uint8_t> header;
  Key16 body_key{};
  Key16 body_iv{};
  std::uint8_t response_auth = 0;
};

// Seals the request header; security is 0 (AES-128-GCM), 1 (ChaCha20-
// Poly1305) or 2 (none). The destination is ignored for Mux.
koru_common::Result<RequestHeader, std::string> seal_request_header(
    const Key16& cmd_key, std::uint8_t security, Command command, const koru_common::Metadata& metadata,
    std::chrono::system_clock::time_point now);
koru_common::Result<RequestHeader, std::string> seal_request_header(const Key16& cmd_key, std::uint8_t security,
                                                                    Command command,
                                                                    const koru_common::Metadata& metadata);

// The first 16 bytes of SHA-256 of `v`.
Key16 response_half(const Key16& v);

// Reads exactly the response header and checks its first byte.
asio::awaitable<koru_common::IoResult<void>> read_response_header(koru_common::ProxyStream& stream,
                                                                  const Key16& response_key,
                                                                  const Key16& response_iv,
                                                                  std::uint8_t expected);

}  // namespace koru_proxy::vmess
