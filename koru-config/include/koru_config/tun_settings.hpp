#pragma once
// The settings the TUN inbound runs with, from the top-level "tun" block or
// from a "listeners" entry of `type: tun`.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <koru_common/inbound_access.hpp>

namespace koru_config {

enum class TunStack { Lwip, System };
std::string_view to_string(TunStack stack) noexcept;

struct TunSettings {
  bool enable = false;
  std::optional<std::string> device;
  std::uint16_t mtu = 1500;
  koru_common::inbound_access::IpNet inet4_address;
  std::optional<koru_common::inbound_access::IpNet> inet6_address;
  bool auto_route = true;
  bool route_all_traffic = true;
  std::optional<std::string> outbound_interface;
  bool dns_hijack = true;
  TunStack stack = TunStack::Lwip;
  std::chrono::seconds udp_timeout{60};
  std::uint64_t max_connections = 256;
};

}  // namespace koru_config
