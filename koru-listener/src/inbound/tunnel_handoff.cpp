#include "inbound/tunnel_handoff.hpp"

#include <koru_common/log.hpp>

namespace koru_listener::tunnel_handoff {

asio::awaitable<void> handle_tcp(const InboundContext& context, ClientStream& stream, koru_common::Metadata m,
                                 std::span<const std::uint8_t> early_bytes) {
  // The tunnel's TCP handler is not part of this build yet: the connection
  // is closed after the inbound's handshake.
  koru_common::log::error("koru_listener::mixed",
                          fmt::format("listener '{}': no tunnel TCP handler in this build; closing {}",
                                      context.name, m.to_string()));
  co_return;
}

}  // namespace koru_listener::tunnel_handoff
