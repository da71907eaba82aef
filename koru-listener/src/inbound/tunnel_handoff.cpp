#include "inbound/tunnel_handoff.hpp"

#include <koru_tunnel/tcp_handler.hpp>

namespace koru_listener::tunnel_handoff {

asio::awaitable<void> handle_tcp(const InboundContext& context, std::unique_ptr<ClientStream> stream,
                                 koru_common::Metadata m, std::vector<std::uint8_t> early_bytes) {
  // Not a coroutine itself: the handler's frame takes the values, and no
  // second copy of them waits here while the connection lives.
  return koru_tunnel::conn_notes::with_scope(std::move(m), context.tunnel, std::move(stream),
                                             std::move(early_bytes));
}

}  // namespace koru_listener::tunnel_handoff
