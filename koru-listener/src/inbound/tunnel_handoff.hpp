#pragma once
// The hand-over of an accepted TCP connection to the tunnel's TCP handler,
// inside a connection-notes scope, with the bytes the inbound read beyond its
// handshake.

#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include <koru_common/metadata.hpp>

#include "koru_listener/client_stream.hpp"
#include "koru_listener/inbound.hpp"

namespace koru_listener::tunnel_handoff {

asio::awaitable<void> handle_tcp(const InboundContext& context, std::unique_ptr<ClientStream> stream,
                                 koru_common::Metadata m, std::vector<std::uint8_t> early_bytes);

}  // namespace koru_listener::tunnel_handoff
