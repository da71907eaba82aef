#pragma once
// What the adapter's state machine needs of the platform: a device created
// under a name and given its fixed addressing, a session opened on it, and
// its DNS server. The Linux driver serves it from /dev/net/tun and rtnetlink;
// the tests drive the state machine through a stand-in.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "koru_common/result.hpp"

namespace tarvo_tunnel {

inline constexpr std::string_view kAdapterName = "tarvo";
// The fixed addressing, in the order create applies it.
inline constexpr std::uint32_t kAdapterMtu = 1500;
inline constexpr std::string_view kAdapterAddress = "10.0.0.1";
inline constexpr std::string_view kAdapterNetmask = "255.255.255.0";
inline constexpr std::string_view kAdapterGateway = "10.0.0.1";
inline constexpr std::string_view kAdapterDnsServer = "10.0.0.1";
inline constexpr std::uint32_t kSessionRingCapacity = 0x20000;  // 128 KiB

// A failed platform step carries the platform's own text.
using StepResult = koru_common::Result<void, std::string>;

// One created device; releasing the last reference removes it.
class AdapterDevice {
 public:
  virtual ~AdapterDevice() = default;
  virtual const std::string& name() const = 0;
  virtual StepResult set_mtu(std::uint32_t mtu) = 0;
  virtual StepResult set_address(std::string_view address) = 0;
  virtual StepResult set_netmask(std::string_view netmask) = 0;
  virtual StepResult set_gateway(std::string_view gateway) = 0;
};

// An open session on a device; releasing it ends the session.
class AdapterSession {
 public:
  virtual ~AdapterSession() = default;
};

class AdapterDriver {
 public:
  virtual ~AdapterDriver() = default;
  // Fixed when the driver is made.
  virtual bool loaded() const = 0;
  virtual std::optional<std::string> driver_version() const = 0;
  // Blocking; run off the threads that poll the adapter's operations.
  virtual koru_common::Result<std::shared_ptr<AdapterDevice>, std::string> create_device(
      std::string_view name) = 0;
  virtual koru_common::Result<std::unique_ptr<AdapterSession>, std::string> start_session(
      const std::shared_ptr<AdapterDevice>& device, std::uint32_t ring_capacity) = 0;
  virtual asio::awaitable<StepResult> set_dns_servers(std::shared_ptr<AdapterDevice> device,
                                                      std::vector<std::string> servers) = 0;
};

}  // namespace tarvo_tunnel
