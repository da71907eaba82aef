#pragma once
// Opening the TUN device on this platform: the TUN control device
// "/dev/net/tun" (IFF_TUN | IFF_NO_PI), with MTU, link state and addresses
// set through rtnetlink.
//
//   auto control = tun::locate_wintun_library();          // "/dev/net/tun"
//   auto device = co_await runtime::run_blocking([in]() noexcept { return tun::open_tun_device(in); });

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include <koru_common/io_error.hpp>

#include "tun/device.hpp"

namespace koru_listener::tun {

inline constexpr std::string_view kTunControlDevice = "/dev/net/tun";

// Checks that the TUN control device can be opened for reading and writing
// and returns its path. The error lists every path tried with its failure.
koru_common::IoResult<std::string> locate_wintun_library();
// The same over an explicit list of candidates, in order.
koru_common::IoResult<std::string> locate_wintun_library(std::span<const std::string> candidates);

struct Inet4Network {
  asio::ip::address_v4 address;
  std::uint8_t prefix = 0;  // 0..32
};

struct Inet6Network {
  asio::ip::address_v6 address;
  std::uint8_t prefix = 0;  // 0..128
};

// What one attempt to open the device gets.
struct TunDeviceInputs {
  std::string library_path;                 // from locate_wintun_library
  std::optional<std::string> adapter_name;  // this attempt's name; the kernel picks one when absent
  Inet4Network inet4;
  std::optional<Inet6Network> inet6;
  std::uint16_t mtu = 1500;
  asio::any_io_executor executor;  // where the device's reads and writes complete
};

// What the device is opened with.
struct DeviceSettings {
  std::optional<std::string> name;
  std::string control_path;
  std::uint16_t mtu = 1500;
  bool enabled = true;  // brought up once opened
};

// True when an interface called `name` exists (of any kind). Exact,
// case-sensitive comparison.
koru_common::IoResult<bool> adapter_exists(std::string_view name);

// The settings for one attempt; logs when an interface of that name exists.
DeviceSettings build_device_settings(std::uint16_t mtu, const std::optional<std::string>& name,
                                     const std::string& library_path);

// Blocking: creates the device (or attaches to a persistent one of that
// name), sets its MTU, brings it up and gives it exactly the configured
// addresses. On failure the device is closed again and the addresses it
// carried are put back.
koru_common::IoResult<std::shared_ptr<TunDevice>> open_tun_device(TunDeviceInputs inputs);

}  // namespace koru_listener::tun
