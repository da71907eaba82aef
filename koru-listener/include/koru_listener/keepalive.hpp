#pragma once
// TCP keep-alive on accepted client sockets.

#include <chrono>
#include <cstdint>
#include <string_view>

#include <asio/ip/tcp.hpp>

namespace koru_listener::keepalive {

struct InboundKeepalive {
  bool enabled = false;
  std::chrono::milliseconds idle{0};
  std::chrono::milliseconds interval{0};
  std::uint32_t probes = 0;  // kept for the record; the probe count is left to the system
};

// When enabled, switches keep-alive on with the idle time and the probe
// interval (whole milliseconds, rounded up to the seconds the socket option
// takes here). A refused option is logged at debug; the connection goes on.
void apply_inbound_keepalive(asio::ip::tcp::socket& socket, const InboundKeepalive& settings,
                             std::string_view listener_name);

}  // namespace koru_listener::keepalive
