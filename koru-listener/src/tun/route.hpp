#pragma once
// The routes that lead traffic into the TUN device, and the guard that owns
// them together with the route scope and the device.
//
//   auto installed = route::install_routes(device->interface_index(), tun::split_default_routes(v6));
//   auto guard = std::make_shared<TunRouteGuard>(std::move(installed), device, std::move(scope));
//   // the last reference deletes the routes, ends the scope, closes the device

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include <koru_common/inbound_access.hpp>

#include "tun/device.hpp"
#include "tun/outbound_binding.hpp"

namespace koru_listener::tun {

using RoutePrefix = koru_common::inbound_access::IpNet;

// "0.0.0.0/1", "128.0.0.0/1", then "::/1", "8000::/1" with include_v6.
std::vector<RoutePrefix> split_default_routes(bool include_v6);

// The IPv4 fake-IP range, then the IPv6 one when include_v6; either may be
// absent.
std::vector<RoutePrefix> fake_ip_routes(const std::optional<RoutePrefix>& fake_ip_range4,
                                        const std::optional<RoutePrefix>& fake_ip_range6, bool include_v6);

// One on-link route that was added.
struct InstalledRoute {
  asio::ip::address destination;  // the network address (host bits cleared)
  std::uint8_t prefix = 0;
  std::uint32_t if_index = 0;
  // "Route { destination: 0.0.0.0/1, gateway: none, if_index: 7, if_name: none, metric: none, luid: none }"
  std::string to_string() const;
};

// The routes added, in order. Owns them: destruction deletes each one.
class InstalledRouteList {
 public:
  InstalledRouteList() = default;
  explicit InstalledRouteList(std::vector<InstalledRoute> routes) : routes_(std::move(routes)) {}
  InstalledRouteList(InstalledRouteList&& other) noexcept : routes_(std::exchange(other.routes_, {})) {}
  InstalledRouteList& operator=(InstalledRouteList&& other) noexcept;
  InstalledRouteList(const InstalledRouteList&) = delete;
  InstalledRouteList& operator=(const InstalledRouteList&) = delete;
  ~InstalledRouteList();

  const std::vector<InstalledRoute>& routes() const noexcept { return routes_; }
  bool empty() const noexcept { return routes_.empty(); }
  std::size_t size() const noexcept { return routes_.size(); }
  // Deletes the routes now (the destructor then has nothing to do).
  void release();

 private:
  std::vector<InstalledRoute> routes_;
};

namespace route {

// Blocking: adds an on-link route per prefix on `if_index`; a prefix whose
// route cannot be added is logged and left out.
InstalledRouteList install_routes(std::uint32_t if_index, const std::vector<RoutePrefix>& prefixes);

// Deletes each route, logging failures.
void remove_routes(const std::vector<InstalledRoute>& routes);

}  // namespace route

// Owns what full capture changed: the routes, the route scope and the device.
// The last reference deletes the routes, then ends the scope, then closes the
// device (its last holder being this guard).
class TunRouteGuard {
 public:
  TunRouteGuard(std::optional<InstalledRouteList> routes, std::shared_ptr<TunDevice> device,
                std::optional<RouteScope> scope);
  ~TunRouteGuard();
  TunRouteGuard(const TunRouteGuard&) = delete;
  TunRouteGuard& operator=(const TunRouteGuard&) = delete;

  TunDevice& device() const noexcept { return *device_; }
  const std::shared_ptr<TunDevice>& device_handle() const noexcept { return device_; }
  const std::optional<InstalledRouteList>& routes() const noexcept { return routes_; }
  const std::optional<RouteScope>& scope() const noexcept { return scope_; }

 private:
  std::optional<InstalledRouteList> routes_;
  std::shared_ptr<TunDevice> device_;
  std::optional<RouteScope> scope_;
};

}  // namespace koru_listener::tun
