#pragma once
// The client side of VLESS encryption: the ML-KEM-768 / X25519 key exchange
// (1-RTT, or 0-RTT on a cached ticket) over the raw transport stream, and the
// record layer that carries every later byte as TLS-application-data-shaped
// AEAD records.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>

#include "aead.hpp"
#include "config.hpp"

namespace koru_proxy::vless::encryption {

// Runs the handshake over `raw`; the stream returned carries records. On
// failure `raw` is closed.
asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> handshake(
    std::shared_ptr<const ClientConfig> config, koru_common::ProxyStreamPtr raw);

struct EncryptedConnParams {
  EncryptedConnParams(koru_common::ProxyStreamPtr raw_stream, CountedAead write)
      : raw(std::move(raw_stream)), write_aead(std::move(write)) {}
  koru_common::ProxyStreamPtr raw;
  CountedAead write_aead;
  std::optional<CountedAead> read_aead;  // none in 0-RTT: the reader derives it from the server random
  std::vector<std::uint8_t> material;    // connection key material (96 bytes)
  bool prefer_aes = false;
  std::uint16_t server_padding = 0;
  std::optional<MaskStream> write_mask;
  std::optional<MaskStream> read_mask;
  bool random = false;
  std::shared_ptr<TicketCache> ticket_cache;  // 0-RTT only
  std::vector<std::uint8_t> prefix;           // the 0-RTT hello, sent before the first record
  std::shared_ptr<koru_common::time::TimeSource> time;  // the drain limit's clock; null: steady
};

// The record-layer stream over `params.raw`; must run inside the runtime.
koru_common::ProxyStreamPtr spawn_encrypted_conn(asio::any_io_executor executor, EncryptedConnParams params);

}  // namespace koru_proxy::vless::encryption
