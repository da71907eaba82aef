#pragma once
// The own adapter's vocabulary: its states, the events its state machine
// checks, and the one error type of the adapter and its routes.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo_tunnel {

// Inactive: no adapter (the initial state). Created: the adapter exists and
// is addressed, no session. Running: session open, default route on the
// adapter. Failed: the last create, start or stop failed; nothing is held.
enum class AdapterState : std::uint8_t { Inactive, Creating, Created, Starting, Running, Stopping, Failed };

enum class AdapterEvent : std::uint8_t {
  Create,
  CreateSucceeded,
  Start,
  StartSucceeded,
  Stop,
  StopSucceeded,
  Destroy,
  Fail
};

// The value's own name: "Inactive", "Creating", ...; "Create", "CreateSucceeded", ...
std::string_view to_string(AdapterState state) noexcept;
std::string_view to_string(AdapterEvent event) noexcept;

struct TunError {
  // The order is the kind's number (0 to 12).
  enum class Kind : std::uint8_t {
    Unavailable,
    DriverMissing,
    AdapterCreateFailed,
    AdapterStartFailed,
    AdapterStopFailed,
    RouteOperationFailed,
    DnsSetupFailed,
    PermissionDenied,
    InvalidTransition,
    InvalidPacket,
    Io,
    Dns,
    Internal
  };
  Kind kind = Kind::Internal;
  std::string text;  // kinds 2 to 6 and 9 to 12
  // InvalidTransition only: the refused event and the state it met.
  AdapterEvent event = AdapterEvent::Create;
  AdapterState state = AdapterState::Inactive;

  static TunError unavailable() { return {Kind::Unavailable, {}}; }
  static TunError driver_missing() { return {Kind::DriverMissing, {}}; }
  static TunError permission_denied() { return {Kind::PermissionDenied, {}}; }
  static TunError with_text(Kind kind, std::string text) { return {kind, std::move(text)}; }
  static TunError route_failed(std::string text) { return {Kind::RouteOperationFailed, std::move(text)}; }
  static TunError invalid_transition(AdapterEvent event, AdapterState state) {
    return {Kind::InvalidTransition, {}, event, state};
  }

  // "TUN adapter unavailable", "adapter create failed: {text}", ...,
  // "invalid state transition {state} --event--> {event}".
  std::string message() const;
  friend bool operator==(const TunError&, const TunError&) = default;
};

}  // namespace tarvo_tunnel
