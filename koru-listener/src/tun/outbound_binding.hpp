#pragma once
// The global route scope of full capture: the core's outbound sockets are
// bound to the machine's physical interface before default routes lead
// everything else into the TUN device.

#include <optional>
#include <string>

#include <koru_common/io_error.hpp>
#include <koru_common/outbound_iface.hpp>

namespace koru_listener::tun {

// A binding of the process-wide outbound-interface stack; destroying (or
// resetting) it ends the scope.
using RouteScope = koru_common::OutboundIfaceGuard;

namespace outbound_binding {

// Binds outbound sockets to `outbound_interface` (used as given, also when
// empty) or, when none is configured, to the detected physical interface.
koru_common::IoResult<RouteScope> global_route_scope(const std::optional<std::string>& outbound_interface);

// The interface of the best IPv4 default route of the main table (lowest
// metric, the first on equal metrics), TUN devices left out. Blocking.
koru_common::IoResult<std::string> detect_physical_interface();

}  // namespace outbound_binding
}  // namespace koru_listener::tun
