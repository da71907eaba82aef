#pragma once
// The HTTP proxy exchange of one connection up to its hand-over to the
// tunnel: a CONNECT leaves the hand-over for the caller to make; a plain
// request is forwarded here, on its own upstream connection.

#include <memory>

#include <asio/awaitable.hpp>

#include <koru_common/io_error.hpp>

#include "inbound/connection_limit.hpp"
#include "inbound/tunnel_handoff.hpp"
#include "koru_listener/client_stream.hpp"
#include "koru_listener/inbound.hpp"

namespace koru_listener::http_proxy {

// `handoff` is set for an accepted CONNECT; the error is for the caller's
// debug line. `ctx` outlives the call; the connection's place under the
// listener's limit is taken into `admission`, which outlives the connection
// (at the limit the client is answered 503).
asio::awaitable<koru_common::IoResult<void>> accept(std::unique_ptr<ClientStream> stream,
                                                    koru_common::SocketAddr peer, const InboundContext& ctx,
                                                    tunnel_handoff::TcpHandoffPtr& handoff,
                                                    Admission& admission);

}  // namespace koru_listener::http_proxy
