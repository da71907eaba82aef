#include "tun/linux_device.hpp"

#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>

#include <koru_common/netlink.hpp>
#include "tun_platform_support.hpp"

namespace koru_listener::tun {
namespace {

namespace nl = koru_common::netlink;
using koru_common::IoErrorKind;
namespace log = koru_common::log;

std::vector<std::string> address_texts(int family, std::uint32_t index) {
  auto rows = nl::list_addresses(family, index);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
  std::vector<std::string> out;
  if (!rows) return out;
  for (const auto& r : *rows) out.push_back(r.address.to_string() + "/" + std::to_string(r.prefix));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> without_link_local(std::vector<std::string> v) {
  std::erase_if(v, [](const std::string& s) { return s.rfind("fe80:", 0) == 0; });
  return v;
}

// A TUN device that outlives its fd, as one left behind by an earlier run.
std::uint32_t make_persistent_tun(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  EXPECT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0) << std::strerror(errno);
  EXPECT_EQ(::ioctl(fd, TUNSETPERSIST, 1), 0) << std::strerror(errno);
  ::close(fd);
  return ::if_nametoindex(name.c_str());
}

void add(std::uint32_t index, const char* address, std::uint8_t prefix) {
  nl::AddressRow row;
  row.address = asio::ip::make_address(address);
  row.prefix = prefix;
  row.index = index;
  if (row.address.is_v6()) row.flags = IFA_F_NODAD;
  auto r = nl::add_address(row);
  ASSERT_TRUE(r.has_value()) << address << ": " << r.error().message();
}

TunDeviceInputs inputs(asio::any_io_executor ex, std::optional<std::string> name = "koru-tun") {
  TunDeviceInputs in;
  in.library_path = std::string(kTunControlDevice);
  in.adapter_name = std::move(name);
  in.inet4 = {asio::ip::make_address_v4("198.18.0.1"), 16};
  in.mtu = 1400;
  in.executor = std::move(ex);
  return in;
}

TEST(TunLinuxDevice, LocatesTheControlDeviceAndListsWhatFailed) {
  const std::string both[] = {"/nonexistent/koru/tun", "/dev/net/tun"};
  auto found = locate_wintun_library(both);
  if (!found) GTEST_SKIP() << "no TUN control device here: " << found.error().message();
  EXPECT_EQ(*found, "/dev/net/tun");
  EXPECT_EQ(*locate_wintun_library(), "/dev/net/tun");

  const std::string missing[] = {"/nonexistent/koru/tun", "/nonexistent/koru/tun2"};
  auto none = locate_wintun_library(missing);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), IoErrorKind::NotFound);
  EXPECT_NE(none.error().message().find("/nonexistent/koru/tun: "), std::string::npos)
      << none.error().message();
  EXPECT_NE(none.error().message().find("/nonexistent/koru/tun2: "), std::string::npos)
      << none.error().message();
}

TEST(TunLinuxDevice, OpensWithAddressesMtuAndLinkUpAndGoesWithItsHandle) {
  TUN_TEST_NETNS(ns);
  koru_common::runtime::Runtime rt(1);
  ns->run_in([&] {
    auto in = inputs(rt.executor());
    in.inet6 = Inet6Network{asio::ip::make_address_v6("fd00:1::1"), 64};
    EXPECT_FALSE(*adapter_exists("koru-tun"));
    auto device = open_tun_device(in);
    ASSERT_TRUE(device.has_value()) << device.error().message();
    EXPECT_EQ((*device)->name(), "koru-tun");
    const std::uint32_t index = (*device)->interface_index();
    EXPECT_EQ(index, ::if_nametoindex("koru-tun"));

    auto link = nl::get_link(index);
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->mtu, 1400u);
    EXPECT_TRUE(link->flags & IFF_UP);
    EXPECT_EQ(link->kind, "tun");
    EXPECT_EQ(address_texts(AF_INET, index), std::vector<std::string>{"198.18.0.1/16"});
    EXPECT_EQ(without_link_local(address_texts(AF_INET6, index)), std::vector<std::string>{"fd00:1::1/64"});
    // Created without duplicate-address detection: usable at once.
    auto v6_rows = nl::list_addresses(AF_INET6, index);
    ASSERT_TRUE(v6_rows.has_value());
    for (const auto& row : *v6_rows) {
      if (row.address == asio::ip::make_address("fd00:1::1")) {
        EXPECT_FALSE(row.flags & IFA_F_TENTATIVE);
      }
    }
    EXPECT_TRUE(*adapter_exists("koru-tun"));
    EXPECT_FALSE(*adapter_exists("KORU-TUN"));

    device->reset();
    EXPECT_FALSE(*adapter_exists("koru-tun"));
  });
}

TEST(TunLinuxDevice, ReopenedDeviceLosesStaleAddressesAndKeepsLinkLocal) {
  TUN_TEST_NETNS(ns);
  koru_common::runtime::Runtime rt(1);
  log::Capture capture;
  ns->run_in([&] {
    const std::uint32_t index = make_persistent_tun("koru-tun");
    ASSERT_NE(index, 0u);
    ASSERT_TRUE(nl::set_link_up(index, true));
    add(index, "10.1.0.1", 24);
    add(index, "10.2.0.1", 24);
    add(index, "198.18.0.1", 24);  // the configured address with another prefix: replaced, not stale
    add(index, "fd00:5::5", 64);
    add(index, "fe80::1234", 64);

    auto device = open_tun_device(inputs(rt.executor()));
    ASSERT_TRUE(device.has_value()) << device.error().message();
    EXPECT_EQ((*device)->interface_index(), index);
    EXPECT_EQ(address_texts(AF_INET, index), std::vector<std::string>{"198.18.0.1/16"});
    auto v6 = address_texts(AF_INET6, index);
    EXPECT_TRUE(without_link_local(v6).empty());
    EXPECT_NE(std::find(v6.begin(), v6.end(), "fe80::1234/64"), v6.end());
  });
  EXPECT_TRUE(capture.contains(
      log::Level::Warn,
      "adapter 'koru-tun' already exists; opening it and replacing the addresses it carries"));
  EXPECT_TRUE(
      capture.contains(log::Level::Debug, "carries 198.18.0.1/16 as Preferred; removed 2 stale address(es)"));
  EXPECT_TRUE(capture.contains(log::Level::Debug, "no IPv6 address configured on interface"));
  EXPECT_TRUE(capture.contains(log::Level::Debug, "removed 1 stale address(es)"));
}

TEST(TunLinuxDevice, FailedIpv6AssignRollsTheAddressesBack) {
  TUN_TEST_NETNS(ns);
  koru_common::runtime::Runtime rt(1);
  log::Capture capture;
  ns->run_in([&] {
    const std::uint32_t index = make_persistent_tun("koru-tun");
    ASSERT_NE(index, 0u);
    add(index, "10.1.0.1", 24);
    // With IPv6 off on the interface, the IPv6 address cannot be assigned.
    {
      std::ofstream sysctl("/proc/sys/net/ipv6/conf/koru-tun/disable_ipv6");
      ASSERT_TRUE(sysctl.good());
      sysctl << "1\n";
    }
    auto in = inputs(rt.executor());
    in.inet6 = Inet6Network{asio::ip::make_address_v6("fd00:1::1"), 64};
    auto device = open_tun_device(in);
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().message().rfind(
                  "failed to assign fd00:1::1/64 on interface " + std::to_string(index) + ": ", 0),
              0u)
        << device.error().message();
    // IPv4 is back to what it carried before.
    EXPECT_EQ(address_texts(AF_INET, index), std::vector<std::string>{"10.1.0.1/24"});
  });
  EXPECT_TRUE(capture.contains(log::Level::Warn, "; rolling the adapter back"));
}

TEST(TunLinuxDevice, RejectsBadInputsBeforeTouchingTheSystem) {
  koru_common::runtime::Runtime rt(1);
  struct Case {
    const char* what;
    TunDeviceInputs in;
  };
  std::vector<Case> cases;
  cases.push_back({"name too long", inputs(rt.executor(), "koru-tun-0123456789")});
  cases.push_back({"name with slash", inputs(rt.executor(), "koru/tun")});
  cases.push_back({"name with colon", inputs(rt.executor(), "koru:1")});
  cases.push_back({"empty name", inputs(rt.executor(), "")});
  cases.push_back({"IPv4 prefix 33", inputs(rt.executor())});
  cases.back().in.inet4.prefix = 33;
  cases.push_back({"IPv6 prefix 129", inputs(rt.executor())});
  cases.back().in.inet6 = Inet6Network{asio::ip::make_address_v6("fd00::1"), 129};
  cases.push_back({"no executor", inputs(asio::any_io_executor())});
  for (auto& c : cases) {
    auto r = open_tun_device(c.in);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput) << c.what << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace koru_listener::tun
