// The UDP steps of the driver until the UDP message code joins them: a
// session cannot be opened yet (the opener learns that the connection
// refused it), and received datagrams are taken and dropped.

#include "hysteria2/udp_driver.hpp"

#include <vector>

namespace koru_proxy::hysteria2 {

void udp_open_session(UdpDriverState&, OpenUdpSession& command, const asio::any_io_executor&) {
  command.reply = {};  // closed without a value
}

void udp_close_session(UdpDriverState& state, const CloseUdpSession& command) {
  state.sessions.erase(command.session_id);
}

void udp_send(UdpDriverState& state, DatagramEngine&, SendUdp&) { state.drops.fetch_add(1); }

bool udp_dispatch(UdpDriverState& state, DatagramEngine& engine, std::span<std::uint8_t> buffer) {
  bool took = false;
  while (engine.take_datagram(buffer)) {
    took = true;
    state.drops.fetch_add(1);
  }
  return took;
}

void udp_end(UdpDriverState& state) { state.sessions.clear(); }

}  // namespace koru_proxy::hysteria2
