#pragma once
// Socket options of the core's outbound TCP connections: keep-alive on every
// connect, one-time warnings for per-node options this platform does not
// honour for this product (routing mark, TCP Fast Open, Multipath TCP), and
// the congestion-control hook of the TCP Brutal exchange (a no-op here).

#include <chrono>
#include <cstdint>

#include "koru_common/carrier_capture.hpp"
#include "koru_common/dial_context.hpp"
#include "koru_common/io_error.hpp"
#include "koru_common/outbound_iface.hpp"

namespace koru_common {

// The process-wide outbound keep-alive settings.
struct OutboundKeepalive {
  std::chrono::nanoseconds time = std::chrono::seconds(15);      // idle time before the first probe
  std::chrono::nanoseconds interval = std::chrono::seconds(15);  // time between probes
  std::uint32_t probes = 9;                                      // not applied: the system default stays
  bool enabled = true;
};

// A copy of the current settings (taken under their read lock).
OutboundKeepalive outbound_keepalive();

namespace tcp_opts {

// Logs, once per process each, the warnings for a routing mark and, for a TCP
// socket, for TCP Fast Open and Multipath TCP. Sets no option.
void warn_linux_only_options(const DialContext& context, bool is_tcp);

// Applies the keep-alive settings to a connected socket. Never fails: a
// refused option is logged at debug level and the connection goes on.
void apply_keepalive(const OutboundKeepalive& settings, NativeSocket socket);

// TCP Brutal's send-rate hook: logs at debug level and succeeds without
// touching the socket.
IoResult<void> set_brutal(NativeSocket socket, std::uint64_t send_rate);
// The same for the socket a carrier capture holds. A cell whose dial
// connected no socket of its own is logged at debug level and succeeds.
IoResult<void> set_brutal(const socket_protect::CarrierCapture& cell, std::uint64_t send_rate);

// Whole milliseconds of a duration, saturating at 4294967295.
std::uint32_t saturating_millis(std::chrono::nanoseconds d) noexcept;

}  // namespace tcp_opts
}  // namespace koru_common
