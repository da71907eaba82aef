#pragma once
// The driver's side of the UDP sessions of one connection: the session
// registry and counters, and the four steps the driver calls: open and
// close a session, send one UDP packet as QUIC datagrams, and hand the
// received datagrams to their sessions. Only the driver task calls them.

#include <span>

#include <asio/any_io_executor.hpp>

#include "hysteria2/datagram_engine.hpp"
#include "hysteria2/driver.hpp"
#include "hysteria2/udp_message.hpp"

namespace koru_proxy::hysteria2 {

using UdpDriverState = UdpRegistry;

void udp_open_session(UdpDriverState& state, OpenUdpSession& command, const asio::any_io_executor& executor);
void udp_close_session(UdpDriverState& state, const CloseUdpSession& command);
void udp_send(UdpDriverState& state, DatagramEngine& engine, SendUdp& command);
// True when at least one datagram was taken from the engine.
bool udp_dispatch(UdpDriverState& state, DatagramEngine& engine, std::span<std::uint8_t> buffer);
// The driver ends: every session's queue ends.
void udp_end(UdpDriverState& state);

}  // namespace koru_proxy::hysteria2
