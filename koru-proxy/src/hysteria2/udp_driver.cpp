#include "hysteria2/udp_driver.hpp"

namespace koru_proxy::hysteria2 {

void udp_open_session(UdpDriverState& state, OpenUdpSession& command, const asio::any_io_executor&) {
  auto opened = open_udp_session(state);
  // An opener that left drops the queue: the session then counts as gone.
  (void)command.reply.send(UdpSessionOpened{opened.id, std::move(opened.receiver)});
}

void udp_close_session(UdpDriverState& state, const CloseUdpSession& command) {
  close_udp_session(state, command.session_id);
}

void udp_send(UdpDriverState& state, DatagramEngine& engine, SendUdp& command) {
  send_udp(state, engine, command.address, command.payload, command.session_id);
}

bool udp_dispatch(UdpDriverState& state, DatagramEngine& engine, std::span<std::uint8_t> buffer) {
  return dispatch_udp_messages(state, engine, buffer);
}

void udp_end(UdpDriverState& state) { close_all_udp_sessions(state); }

}  // namespace koru_proxy::hysteria2
