#pragma once
// A DIRECT-like outbound for the tests: TCP and UDP to loopback
// destinations (IP literals and "localhost"), nothing else.

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <koru_common/adapter.hpp>

namespace listener_test {

koru_common::AdapterPtr make_loopback_direct();

// The two dials of such outbounds: a TCP connection to `to`, and a UDP
// socket on 127.0.0.1 that sends where asked or, with `redirect`, always
// there (its replies then come from the address last asked).
asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_loopback_tcp(
    asio::ip::tcp::endpoint to);
asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> open_loopback_udp(
    std::optional<asio::ip::udp::endpoint> redirect = std::nullopt);

}  // namespace listener_test
