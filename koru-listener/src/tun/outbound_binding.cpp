/*
 * Chooses the interface that outbound sockets are bound to and hands back the guard that keeps the
 * binding in force. global_route_scope takes the configured name or asks
 * detect_physical_interface, which joins the IPv4 routes with the link list over netlink. The
 * binding has to succeed before the caller installs default routes, so each failure comes back as
 * an error instead of an empty scope.
 */
#include "tun/outbound_binding.hpp"

#include <sys/socket.h>

#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include <koru_common/log.hpp>

#include <koru_common/netlink.hpp>

namespace koru_listener::tun::outbound_binding {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
namespace log = koru_common::log;

namespace {
constexpr std::string_view kTarget = "koru_listener::tun::outbound_binding";
}

IoResult<std::string> detect_physical_interface() {
  auto routes = koru_common::netlink::list_routes(AF_INET);
  if (!routes) return fail(routes.error());
  auto links = koru_common::netlink::list_links();
  if (!links) return fail(links.error());
  // The map points into the link list, and so does best below; the list must stay alive and
  // unchanged until the chosen name is copied out by the return.
  std::unordered_map<std::uint32_t, const koru_common::netlink::LinkInfo*> by_index;
  for (const auto& l : *links) by_index.emplace(l.index, &l);

  const std::string* best = nullptr;
  std::uint32_t best_score = 0;
  for (const koru_common::netlink::RouteRow& row : *routes) {
    if (row.prefix != 0 || !row.destination.is_v4() || !row.destination.is_unspecified()) continue;
    if (row.type != 1 /* RTN_UNICAST */) continue;
    auto it = by_index.find(row.oif);
    if (it == by_index.end() || it->second->name.empty()) continue;
    // A default route into a TUN device leads back into a tunnel, never out.
    if (it->second->kind == "tun") continue;
    // This platform has no interface metric; the route's own metric decides.
    const std::uint32_t score = row.priority;
    // The null test lets the first candidate in, since no score is below the initial 0. The strict
    // comparison keeps the earlier route on a tie: metrics 600, 100, 100 select the second route.
    if (best == nullptr || score < best_score) {
      best = &it->second->name;
      best_score = score;
    }
  }
  if (best == nullptr)
    return fail(IoError(IoErrorKind::NotFound, "no IPv4 default route found in the routing table"));
  return *best;
}

IoResult<RouteScope> global_route_scope(const std::optional<std::string>& outbound_interface) {
  std::string name;
  // A configured name skips detection and its filters, so even a TUN device can be named here.
  if (outbound_interface) {
    name = *outbound_interface;
  } else {
    auto detected = detect_physical_interface();
    if (!detected) {
      return fail(
          IoError(IoErrorKind::Other,
                  fmt::format("tun auto-route (global scope): could not auto-detect the physical interface "
                              "({}); set tun.outbound-interface explicitly",
                              detected.error().message())));
    }
    name = std::move(*detected);
  }
  auto scope = koru_common::outbound_iface::bind(name);
  if (!scope) {
    return fail(
        IoError(IoErrorKind::Other,
                fmt::format("tun auto-route (global scope): outbound interface binding failed ({}); refusing "
                            "to install default routes without loop avoidance",
                            scope.error().message())));
  }
  log::info(kTarget, fmt::format("tun: global route scope — outbound sockets bound to '{}'", name));
  // The guard moves to the caller, who must keep it for as long as the routes need the binding.
  return std::move(*scope);
}

}  // namespace koru_listener::tun::outbound_binding
