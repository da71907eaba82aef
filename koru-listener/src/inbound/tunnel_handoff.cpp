#include "inbound/tunnel_handoff.hpp"

#include <koru_tunnel/tcp_handler.hpp>

namespace koru_listener::tunnel_handoff {

asio::awaitable<void> handle_tcp(const InboundContext& context, TcpHandoffPtr handoff, Admission admission) {
  handoff->stream->keep(std::move(admission));
  // Not a coroutine itself: the handler's frame takes the values, and the
  // hand-over is freed here, before the handler starts (a parameter would
  // live on in the caller's frame until its co_await ends).
  asio::awaitable<void> handler =
      koru_tunnel::conn_notes::with_scope(std::move(handoff->metadata), context.tunnel,
                                          std::move(handoff->stream), std::move(handoff->early_bytes));
  handoff.reset();
  return handler;
}

}  // namespace koru_listener::tunnel_handoff
