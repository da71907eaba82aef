#pragma once
// The SOCKS5 inbound (RFC 1928, with the username/password method of
// RFC 1929): the handshake of one client connection, then CONNECT through the
// tunnel or a UDP association. BIND and every other command are refused with
// reply code 7.

#include <memory>

#include <asio/awaitable.hpp>

#include <koru_common/metadata.hpp>

#include "koru_listener/client_stream.hpp"
#include "koru_listener/inbound.hpp"

namespace koru_listener::socks5 {

inline constexpr std::string_view kTarget = "koru_listener::socks5";

// Runs one connection to its end; failures are logged at debug.
asio::awaitable<void> handle_connection(std::unique_ptr<ClientStream> stream, koru_common::SocketAddr peer,
                                        std::shared_ptr<const InboundContext> context);

}  // namespace koru_listener::socks5
