#pragma once
// The engine's error value, the hint shown for each kind, and the failure
// codes a connect failure text is classified into.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo_engine {

struct EngineError {
  enum class Kind : std::uint8_t {
    NotRunning,
    AlreadyRunning,
    InvalidConfig,
    CoreStartupFailed,
    StartupTimedOut,
    ExitedUnexpectedly,
    CoreNotReady,
    SystemProxyEnableFailed,
    SystemProxyRestoreFailed,
    AlreadyFailed,
    ConcurrentOperation,
    RecoveryExhausted,
    Other
  };
  Kind kind = Kind::Other;
  std::string detail;  // the variant's text (unused by StartupTimedOut)

  // "engine is not running (current state: {})", ...; Other: its text alone.
  std::string message() const;
};

// A fixed Chinese hint per kind.
std::string_view engine_error_hint(const EngineError& error) noexcept;

// The classified connect failures.
enum class FailureCode : std::uint8_t {
  VlessAuthFailed,
  ConnectionRefused,
  HandshakeTimeout,
  ConnectTimeout,
  DnsFailed,
  TlsFailed,
  ConfigInvalid,
  PortInUse,
  ListenerExited,
  CoreNotReady,
  XrayFailed,
  Unknown
};

// "VLESS_AUTH_FAILED", "CONNECTION_REFUSED", "HANDSHAKE_TIMEOUT", ...
std::string_view failure_code_text(FailureCode code) noexcept;
// The code of an upper-case code text; Unknown for any other text.
FailureCode failure_code_from_text(std::string_view text) noexcept;
// The code a failure text (an engine or outbound error text) points at.
FailureCode classify_failure(std::string_view text) noexcept;
// The stage and kind of a code ("connect", "tls", "config", ... and
// "refused", "timeout", ...); Unknown gives "unknown" for both.
std::string_view failure_stage(FailureCode code) noexcept;
std::string_view failure_kind(FailureCode code) noexcept;
// The user's hint for a code.
std::string_view failure_hint(FailureCode code) noexcept;

}  // namespace tarvo_engine
