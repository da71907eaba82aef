#pragma once
// The SOCKS5 exchange of one connection up to its hand-over to the tunnel:
// an accepted CONNECT comes back as the hand-over; a UDP association runs
// here to its end, and a failed exchange is logged at debug (nothing comes
// back from either). At the listener's connection limit a CONNECT or UDP
// ASSOCIATE is answered with a general failure.

#include <memory>

#include <asio/awaitable.hpp>

#include "inbound/connection_limit.hpp"
#include "inbound/tunnel_handoff.hpp"
#include "koru_listener/client_stream.hpp"
#include "koru_listener/inbound.hpp"

namespace koru_listener::socks5 {

// `ctx` outlives the call; the connection's place under the listener's
// limit is taken into `admission`, which outlives the connection.
asio::awaitable<tunnel_handoff::TcpHandoffPtr> accept(std::unique_ptr<ClientStream> stream,
                                                      koru_common::SocketAddr peer, const InboundContext& ctx,
                                                      Admission& admission);

}  // namespace koru_listener::socks5
