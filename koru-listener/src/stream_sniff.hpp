#pragma once
// The first bytes of a bare TCP connection (the TUN inbound's): one short
// wait for the client to speak, the rest of a TLS ClientHello for the
// sniffer, and the stream that replays what was read before the rest.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/stream.hpp>

namespace koru_listener::stream_sniff {

inline constexpr std::size_t kFirstPayloadBytes = 256;
inline constexpr std::size_t kTlsReadBytes = 2048;
// No further read once the prefix holds more than this.
inline constexpr std::size_t kTlsPrefixCap = 16383;

// One read of at most 256 bytes within `wait`: the bytes, or nothing when
// the client stayed silent. The client closing first fails with "peer closed
// before sending payload" (UnexpectedEof); a read error passes through.
asio::awaitable<koru_common::IoResult<std::vector<std::uint8_t>>> read_first_payload(
    koru_common::ProxyStream& stream, std::chrono::steady_clock::duration wait);

// Grows `prefix` until it holds the whole first TLS record (or plainly is no
// TLS handshake), passes 16383 bytes, the stream ends or fails, or `timeout`
// has passed; read failures are not reported.
asio::awaitable<void> complete_tls_prefix(koru_common::ProxyStream& stream, std::vector<std::uint8_t>& prefix,
                                          std::chrono::steady_clock::duration timeout);

// The connection with the bytes already read from it in front: reads return
// them first (without touching the connection), then the connection's own;
// everything else goes to the connection.
koru_common::ProxyStreamPtr with_prefix(std::vector<std::uint8_t> prefix, koru_common::ProxyStreamPtr inner);

}  // namespace koru_listener::stream_sniff
