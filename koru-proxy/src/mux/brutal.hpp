#pragma once
// The TCP Brutal bandwidth exchange of a multiplexed session: the rate
// grammar of the options, and the request and answer on the session's
// "_BrutalBwExchange" stream.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include <koru_common/carrier_capture.hpp>
#include <koru_common/outbound_iface.hpp>
#include <koru_proxy/mux/bandwidth.hpp>
#include <koru_common/proxy_error.hpp>
#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>

namespace koru_proxy::mux::brutal {

// The destination of the exchange stream (port 0).
inline constexpr std::string_view kExchangeHost = "_BrutalBwExchange";
// The longest refusal text a server may send.
inline constexpr std::uint64_t kMaxMessage = 65536;

// The 8-byte request: the client's receive rate, big-endian.
std::array<std::uint8_t, 8> encode_request(std::uint64_t down) noexcept;

// The answer on an opened exchange stream after the request was sent: the
// server's receive rate, an io error ("early eof", the refusal text checks),
// or the proxy error "remote error: <text>" for a refusal.
asio::awaitable<koru_common::Result<std::uint64_t, koru_common::ProxyError>> read_answer(
    koru_common::ProxyStream& stream);

// Steps 2 to 5 on an opened exchange stream: sends `down`, flushes, reads the
// answer and hands min(up, server rate) to the socket the carrier's dial
// captured. Returns that rate, or "mux: brutal exchange: <error>".
asio::awaitable<koru_common::Result<std::uint64_t, koru_common::ProxyError>> exchange(
    koru_common::ProxyStream& stream, std::uint64_t up, std::uint64_t down,
    const koru_common::socket_protect::CarrierCapture& carrier);

}  // namespace koru_proxy::mux::brutal
