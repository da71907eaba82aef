#include "tun/route.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <koru_common/outbound_iface.hpp>
#include <koru_common/runtime.hpp>

#include "tun/linux_device.hpp"
#include <koru_common/netlink.hpp>
#include "tun_platform_support.hpp"

namespace koru_listener::tun {
namespace {

namespace nl = koru_common::netlink;
namespace log = koru_common::log;
using koru_common::runtime::Runtime;

std::string text(const RoutePrefix& p) { return p.network.to_string() + "/" + std::to_string(p.prefix); }

std::vector<std::string> texts(const std::vector<RoutePrefix>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(text(p));
  return out;
}

RoutePrefix cidr(const char* address, std::uint8_t prefix) {
  return RoutePrefix{asio::ip::make_address(address), prefix};
}

// The routes of the main table that lead into `oif`, as text.
std::vector<std::string> routes_via(std::uint32_t oif) {
  std::vector<std::string> out;
  for (int family : {AF_INET, AF_INET6}) {
    auto rows = nl::list_routes(family);
    EXPECT_TRUE(rows.has_value());
    if (!rows) continue;
    for (const auto& r : *rows) {
      if (r.oif == oif) out.push_back(r.destination.to_string() + "/" + std::to_string(r.prefix));
    }
  }
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::shared_ptr<TunDevice> open_device(Runtime& rt, bool with_v6) {
  TunDeviceInputs in;
  in.library_path = "/dev/net/tun";
  in.adapter_name = "koru-tun";
  in.inet4 = {asio::ip::make_address_v4("10.77.0.1"), 24};
  if (with_v6) in.inet6 = Inet6Network{asio::ip::make_address_v6("fd00:77::1"), 64};
  in.mtu = 1500;
  in.executor = rt.executor();
  auto device = open_tun_device(in);
  EXPECT_TRUE(device.has_value()) << device.error().message();
  return device ? *device : nullptr;
}

TEST(TunRoutes, PrefixListsInOrder) {
  EXPECT_EQ(texts(split_default_routes(false)), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(texts(split_default_routes(true)),
            (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}));

  const auto v4 = cidr("198.18.0.0", 16);
  const auto v6 = cidr("fc00::", 18);
  struct Case {
    std::optional<RoutePrefix> r4, r6;
    bool include_v6;
    std::vector<std::string> want;
  } cases[] = {
      {v4, v6, true, {"198.18.0.0/16", "fc00::/18"}},
      {v4, v6, false, {"198.18.0.0/16"}},
      {std::nullopt, v6, true, {"fc00::/18"}},
      {std::nullopt, std::nullopt, true, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(fake_ip_routes(c.r4, c.r6, c.include_v6)), c.want);

  InstalledRoute r{asio::ip::make_address("0.0.0.0"), 1, 7};
  EXPECT_EQ(r.to_string(),
            "Route { destination: 0.0.0.0/1, gateway: none, if_index: 7, if_name: none, metric: none, luid: "
            "none }");
}

TEST(TunRoutes, InstalledRoutesGoWithTheGuardBeforeTheScope) {
  TUN_TEST_NETNS(ns);
  Runtime rt(1);
  log::Capture capture;
  ns->run_in([&] {
    auto device = open_device(rt, true);
    ASSERT_TRUE(device);
    const std::uint32_t index = device->interface_index();

    // Already there: its add fails, it is not recorded and outlives the guard.
    ASSERT_TRUE(nl::add_route(asio::ip::make_address("203.0.113.0"), 24, index));

    auto prefixes = split_default_routes(true);
    prefixes.push_back(cidr("198.18.0.1", 16));  // host bits set: installed as its network
    prefixes.push_back(cidr("203.0.113.0", 24));
    InstalledRouteList installed = route::install_routes(index, prefixes);
    ASSERT_EQ(installed.size(), 5u);
    EXPECT_EQ(installed.routes()[4].destination, asio::ip::make_address("198.18.0.0"));

    auto table = routes_via(index);
    for (const char* want :
         {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1", "198.18.0.0/16", "203.0.113.0/24"})
      EXPECT_TRUE(has(table, want)) << want;

    // One route vanishes behind our back: its removal is a warning, the rest goes.
    ASSERT_TRUE(nl::delete_route(asio::ip::make_address("128.0.0.0"), 1, index));

    auto scope = koru_common::outbound_iface::bind("lo");
    ASSERT_TRUE(scope.has_value());
    auto guard = std::make_shared<TunRouteGuard>(std::move(installed), device, std::move(*scope));
    std::weak_ptr<TunDevice> weak_device = device;
    device.reset();
    guard.reset();

    table = routes_via(index);
    for (const char* gone : {"0.0.0.0/1", "::/1", "8000::/1", "198.18.0.0/16"})
      EXPECT_FALSE(has(table, gone)) << gone;
    EXPECT_TRUE(weak_device.expired());
    EXPECT_FALSE(*adapter_exists("koru-tun"));
    EXPECT_FALSE(koru_common::outbound_iface::has_effective_binding());
  });

  EXPECT_TRUE(capture.contains(log::Level::Debug, "tun auto-route: added 198.18.0.1/16 via if_index"));
  EXPECT_TRUE(
      capture.contains(log::Level::Warn, "tun auto-route: failed to add 203.0.113.0/24 via if_index"));
  // Routes first, then the scope.
  auto records = capture.records();
  auto at = [&](std::string_view needle) {
    return std::find_if(records.begin(), records.end(),
                        [&](const log::Record& r) { return r.message.find(needle) != std::string::npos; }) -
           records.begin();
  };
  const auto removal = at("tun auto-route: failed to remove Route { destination: 128.0.0.0/1, gateway: none");
  const auto cleared = at("outbound interface binding cleared");
  ASSERT_LT(removal, static_cast<std::ptrdiff_t>(records.size()));
  ASSERT_LT(cleared, static_cast<std::ptrdiff_t>(records.size()));
  EXPECT_LT(removal, cleared);
}

// With the split default routes in place, a connect to any address of
// either family leaves through the device.
TEST(TunRoutes, SplitDefaultRoutesCaptureConnectsIntoTheDevice) {
  TUN_TEST_NETNS(ns);
  Runtime rt(2);
  std::shared_ptr<TunDevice> device;
  std::optional<InstalledRouteList> installed;
  tun_test::ReleaseInNetns release(*ns, [&] {
    installed.reset();
    device.reset();
  });
  ns->run_in([&] {
    device = open_device(rt, true);
    ASSERT_TRUE(device);
    installed = route::install_routes(device->interface_index(), split_default_routes(true));
    ASSERT_EQ(installed->size(), 4u);
  });
  ASSERT_TRUE(device);

  struct Case {
    const char* destination;
    int family;
  } cases[] = {{"192.0.2.1", AF_INET}, {"2001:db8::1", AF_INET6}};
  for (const auto& c : cases) {
    // A non-blocking connect sends its SYN into the device.
    int fd = ns->run([&] {
      int s = ::socket(c.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_storage ss{};
      socklen_t len = 0;
      if (c.family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(80);
        ::inet_pton(AF_INET, c.destination, &sin->sin_addr);
        len = sizeof *sin;
      } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(80);
        ::inet_pton(AF_INET6, c.destination, &sin6->sin6_addr);
        len = sizeof *sin6;
      }
      EXPECT_NE(::connect(s, reinterpret_cast<sockaddr*>(&ss), len), 0);
      EXPECT_EQ(errno, EINPROGRESS) << c.destination << ": " << std::strerror(errno);
      return s;
    });

    // Read until the TCP SYN towards the destination shows (router
    // solicitations and the like may come first).
    auto found = tun_test::run_bounded(
        rt, [](std::shared_ptr<TunDevice> dev, int family, std::string want) -> asio::awaitable<bool> {
          std::vector<std::uint8_t> buf(65535);
          for (;;) {
            auto n = co_await dev->receive(buf);
            if (!n) co_return false;
            if (family == AF_INET && *n >= 20 && (buf[0] >> 4) == 4 && buf[9] == IPPROTO_TCP) {
              asio::ip::address_v4::bytes_type dst{};
              std::copy(buf.begin() + 16, buf.begin() + 20, dst.begin());
              if (asio::ip::address_v4(dst).to_string() == want) co_return true;
            }
            if (family == AF_INET6 && *n >= 40 && (buf[0] >> 4) == 6 && buf[6] == IPPROTO_TCP) {
              asio::ip::address_v6::bytes_type dst{};
              std::copy(buf.begin() + 24, buf.begin() + 40, dst.begin());
              if (asio::ip::address_v6(dst).to_string() == want) co_return true;
            }
          }
        }(device, c.family, c.destination));
    ::close(fd);
    ASSERT_TRUE(found.has_value()) << "no packet for " << c.destination << " within the bound";
    EXPECT_TRUE(*found) << c.destination;
  }
}

}  // namespace
}  // namespace koru_listener::tun
