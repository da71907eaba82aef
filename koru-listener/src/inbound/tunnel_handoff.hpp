#pragma once
// The hand-over of an accepted TCP connection to the tunnel's TCP handler,
// inside a connection-notes scope, with the bytes the inbound read beyond its
// handshake. An inbound's handshake returns the hand-over rather than making
// it, so that the handshake's frames are gone while the connection relays;
// the handler may run as a task of its own, the connection's claim on the
// limit going with the client stream:
//
//   TcpHandoffPtr handoff = co_await the inbound's handshake;
//   if (handoff) task::spawn(ex, tunnel_handoff::handle_tcp(ctx, std::move(handoff), std::move(admission)));

#include <cstdint>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/metadata.hpp>

#include "koru_listener/client_stream.hpp"
#include "inbound/connection_limit.hpp"
#include "koru_listener/inbound.hpp"

namespace koru_listener::tunnel_handoff {

// A connection an inbound accepted for the tunnel.
struct TcpHandoff {
  std::unique_ptr<ClientStream> stream;
  koru_common::Metadata metadata;
  std::vector<std::uint8_t> early_bytes;  // read from the client past the handshake
};
using TcpHandoffPtr = std::unique_ptr<TcpHandoff>;

// Runs the connection to its end; it needs nothing of `context` once
// started. The hand-over itself is gone once the handler holds its values.
// The connection's place under the listener's limit (`admission`, kept by
// the client stream) is given back as soon as the relay has read the
// client's end, or with the stream; while the tunnel dials, the place
// counts against the dialled node's share (ConnectionLimit).
asio::awaitable<void> handle_tcp(const InboundContext& context, TcpHandoffPtr handoff, Admission admission);

}  // namespace koru_listener::tunnel_handoff
