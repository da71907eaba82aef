#include "tun/route.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include <koru_common/log.hpp>

#include <koru_common/netlink.hpp>

namespace koru_listener::tun {

namespace log = koru_common::log;

namespace {

constexpr std::string_view kRouteTarget = "koru_listener::tun::route";

std::optional<RoutePrefix> parse_cidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::error_code ec;
  auto address = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  unsigned prefix = 0;
  auto digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  if (prefix > (address.is_v4() ? 32u : 128u)) return std::nullopt;
  return RoutePrefix{address, static_cast<std::uint8_t>(prefix)};
}

RoutePrefix static_cidr(std::string_view text) {
  auto p = parse_cidr(text);
  if (!p) {
    std::fputs("static CIDR parses\n", stderr);
    std::abort();
  }
  return *p;
}

// The prefix's address with every bit beyond the prefix length cleared.
asio::ip::address network_of(const RoutePrefix& p) {
  if (p.network.is_v4()) {
    auto bytes = p.network.to_v4().to_bytes();
    const unsigned len = std::min<unsigned>(p.prefix, 32);
    for (unsigned i = 0; i < bytes.size(); ++i) {
      const unsigned keep = len > i * 8 ? std::min(8u, len - i * 8) : 0;
      bytes[i] &= static_cast<unsigned char>(keep == 0 ? 0 : 0xFF << (8 - keep));
    }
    return asio::ip::address_v4(bytes);
  }
  auto bytes = p.network.to_v6().to_bytes();
  const unsigned len = std::min<unsigned>(p.prefix, 128);
  for (unsigned i = 0; i < bytes.size(); ++i) {
    const unsigned keep = len > i * 8 ? std::min(8u, len - i * 8) : 0;
    bytes[i] &= static_cast<unsigned char>(keep == 0 ? 0 : 0xFF << (8 - keep));
  }
  return asio::ip::address_v6(bytes);
}

}  // namespace

std::vector<RoutePrefix> split_default_routes(bool include_v6) {
  std::vector<RoutePrefix> out{static_cidr("0.0.0.0/1"), static_cidr("128.0.0.0/1")};
  if (include_v6) {
    out.push_back(static_cidr("::/1"));
    out.push_back(static_cidr("8000::/1"));
  }
  return out;
}

std::vector<RoutePrefix> fake_ip_routes(const std::optional<RoutePrefix>& fake_ip_range4,
                                        const std::optional<RoutePrefix>& fake_ip_range6, bool include_v6) {
  std::vector<RoutePrefix> out;
  if (fake_ip_range4) out.push_back(*fake_ip_range4);
  if (fake_ip_range6 && include_v6) out.push_back(*fake_ip_range6);
  return out;
}

std::string InstalledRoute::to_string() const {
  return fmt::format(
      "Route {{ destination: {}/{}, gateway: none, if_index: {}, if_name: none, metric: none, luid: none }}",
      destination.to_string(), prefix, if_index);
}

InstalledRouteList& InstalledRouteList::operator=(InstalledRouteList&& other) noexcept {
  if (this != &other) {
    release();
    routes_ = std::exchange(other.routes_, {});
  }
  return *this;
}

InstalledRouteList::~InstalledRouteList() { release(); }

void InstalledRouteList::release() {
  auto routes = std::exchange(routes_, {});
  if (!routes.empty()) route::remove_routes(routes);
}

namespace route {

InstalledRouteList install_routes(std::uint32_t if_index, const std::vector<RoutePrefix>& prefixes) {
  std::vector<InstalledRoute> added;
  for (const RoutePrefix& p : prefixes) {
    const std::string shown = fmt::format("{}/{}", p.network.to_string(), p.prefix);
    const std::uint8_t prefix = std::min<std::uint8_t>(p.prefix, p.network.is_v4() ? 32 : 128);
    InstalledRoute r{network_of(p), prefix, if_index};
    auto ok = koru_common::netlink::add_route(r.destination, r.prefix, if_index);
    if (!ok) {
      log::warn(
          kRouteTarget,
          fmt::format("tun auto-route: failed to add {} via if_index {}: {} (continuing — the device subnet "
                      "may already cover it)",
                      shown, if_index, ok.error().message()));
      continue;
    }
    log::debug(kRouteTarget, fmt::format("tun auto-route: added {} via if_index {}", shown, if_index));
    added.push_back(std::move(r));
  }
  return InstalledRouteList(std::move(added));
}

void remove_routes(const std::vector<InstalledRoute>& routes) {
  for (const InstalledRoute& r : routes) {
    auto ok = koru_common::netlink::delete_route(r.destination, r.prefix, r.if_index);
    if (!ok) {
      log::warn(kRouteTarget,
                fmt::format("tun auto-route: failed to remove {}: {}", r.to_string(), ok.error().message()));
    }
  }
}

}  // namespace route

TunRouteGuard::TunRouteGuard(std::optional<InstalledRouteList> routes, std::shared_ptr<TunDevice> device,
                             std::optional<RouteScope> scope)
    : routes_(std::move(routes)), device_(std::move(device)), scope_(std::move(scope)) {}

TunRouteGuard::~TunRouteGuard() {
  // Routes first, so that outbound sockets stay bound to the physical
  // interface until no route leads into the device any more.
  routes_.reset();
  scope_.reset();
  device_.reset();
}

}  // namespace koru_listener::tun
