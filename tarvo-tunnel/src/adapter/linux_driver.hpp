#pragma once
// The adapter's platform on Linux: the device is a TUN interface made through
// the TUN control device (it lives as long as its descriptor is open), its
// addressing goes through rtnetlink, and its DNS server through resolvectl
// when systemd-resolved runs (without it the step is skipped with a note).
// The descriptor is the device's packet ring, so a session has nothing of its
// own to open.

#include <memory>
#include <string>
#include <string_view>

#include "adapter/driver.hpp"
#include "tarvo_tunnel/command_runner.hpp"

namespace tarvo_tunnel {

inline constexpr std::string_view kTunControlDevice = "/dev/net/tun";
inline constexpr std::string_view kResolvectlProgram = "/usr/bin/resolvectl";
// Present while systemd-resolved runs.
inline constexpr std::string_view kResolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";

struct LinuxDriverOptions {
  std::string control_device = std::string(kTunControlDevice);
  std::string resolved_socket = std::string(kResolvedSocket);
  std::shared_ptr<CommandRunner> runner;  // resolvectl runs through it
};

// "Loaded" is decided once, here: the control device opens for reading and writing.
std::shared_ptr<AdapterDriver> make_linux_driver(LinuxDriverOptions options);

}  // namespace tarvo_tunnel
