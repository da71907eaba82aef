#include "tarvo_tunnel/tun_error.hpp"

#include <array>

namespace tarvo_tunnel {

std::string_view to_string(AdapterState state) noexcept {
  static constexpr std::array<std::string_view, 7> kNames = {"Inactive", "Creating", "Created", "Starting",
                                                             "Running",  "Stopping", "Failed"};
  auto i = static_cast<std::size_t>(state);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

std::string_view to_string(AdapterEvent event) noexcept {
  static constexpr std::array<std::string_view, 8> kNames = {
      "Create", "CreateSucceeded", "Start", "StartSucceeded", "Stop", "StopSucceeded", "Destroy", "Fail"};
  auto i = static_cast<std::size_t>(event);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

std::string TunError::message() const {
  auto prefixed = [this](std::string_view prefix) { return std::string(prefix) + text; };
  switch (kind) {
    case Kind::Unavailable:
      return "TUN adapter unavailable";
    case Kind::DriverMissing:
      return "wintun driver missing";
    case Kind::AdapterCreateFailed:
      return prefixed("adapter create failed: ");
    case Kind::AdapterStartFailed:
      return prefixed("adapter start failed: ");
    case Kind::AdapterStopFailed:
      return prefixed("adapter stop failed: ");
    case Kind::RouteOperationFailed:
      return prefixed("route operation failed: ");
    case Kind::DnsSetupFailed:
      return prefixed("dns setup failed: ");
    case Kind::PermissionDenied:
      return "permission denied (administrator required)";
    case Kind::InvalidTransition:
      return "invalid state transition " + std::string(to_string(state)) + " --event--> " +
             std::string(to_string(event));
    case Kind::InvalidPacket:
      return prefixed("invalid packet: ");
    case Kind::Io:
      return prefixed("io error: ");
    case Kind::Dns:
      return prefixed("dns error: ");
    case Kind::Internal:
      return prefixed("internal error: ");
  }
  return prefixed("internal error: ");
}

}  // namespace tarvo_tunnel
