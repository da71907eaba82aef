#pragma once
// The HTTP proxy inbound: one request per client connection. CONNECT opens a
// tunnel; an absolute-form (or origin-form with Host) request is forwarded
// once. Refusals are answered with a canned 400, 407, 502 or 503 and close.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/metadata.hpp>

#include "koru_listener/client_stream.hpp"
#include "koru_listener/inbound.hpp"

namespace koru_listener::http_proxy {

inline constexpr std::string_view kTarget = "koru_listener::http_proxy";

inline constexpr std::string_view kReply400 =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kReply407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"koru\"\r\n"
    "Connection: close\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kReply502 =
    "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
// The listener is at its connection limit.
inline constexpr std::string_view kReply503 =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kReply200Connect = "HTTP/1.1 200 Connection established\r\n\r\n";

// One client connection from its first byte to the end; the error is for
// the caller's debug line.
asio::awaitable<koru_common::IoResult<void>> handle_connection(std::unique_ptr<ClientStream> stream,
                                                               koru_common::SocketAddr peer,
                                                               std::shared_ptr<const InboundContext> context);

}  // namespace koru_listener::http_proxy
