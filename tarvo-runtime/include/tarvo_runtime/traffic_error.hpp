#pragma once
// The one error of the traffic module: a kind and a message, displayed as the
// kind's text with the message in it ("invalid traffic config: corrupted
// json: ...").

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo_runtime {

struct TrafficError {
  enum class Kind : std::uint8_t {
    ModeUnavailable,
    StrategyUnavailable,
    InvalidTransition,
    ActivationFailed,
    DeactivationFailed,
    PermissionDenied,
    TunUnavailable,
    SystemProxyFailed,
    UnsupportedMode,
    UnsupportedStrategy,
    InvalidConfig,
  };
  Kind kind = Kind::InvalidConfig;
  std::string message;

  // "traffic mode {} is unavailable on this system", ..., "invalid traffic config: {}".
  std::string to_string() const;
  friend bool operator==(const TrafficError&, const TrafficError&) = default;
};

}  // namespace tarvo_runtime
