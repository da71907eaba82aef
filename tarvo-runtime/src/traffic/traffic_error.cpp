#include "tarvo_runtime/traffic_error.hpp"

#include <fmt/format.h>

namespace tarvo_runtime {

std::string TrafficError::to_string() const {
  switch (kind) {
    case Kind::ModeUnavailable: return fmt::format("traffic mode {} is unavailable on this system", message);
    case Kind::StrategyUnavailable: return fmt::format("proxy strategy {} is unavailable on this system", message);
    case Kind::InvalidTransition: return fmt::format("invalid traffic state transition: {}", message);
    case Kind::ActivationFailed: return fmt::format("activation failed: {}", message);
    case Kind::DeactivationFailed: return fmt::format("deactivation failed: {}", message);
    case Kind::PermissionDenied: return fmt::format("permission denied: {}", message);
    case Kind::TunUnavailable: return fmt::format("TUN is unavailable on this system: {}", message);
    case Kind::SystemProxyFailed: return fmt::format("system proxy operation failed: {}", message);
    case Kind::UnsupportedMode: return fmt::format("unsupported traffic mode: {}", message);
    case Kind::UnsupportedStrategy: return fmt::format("unsupported proxy strategy: {}", message);
    case Kind::InvalidConfig: break;
  }
  return fmt::format("invalid traffic config: {}", message);
}

}  // namespace tarvo_runtime
