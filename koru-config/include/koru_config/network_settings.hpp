#pragma once
// The top-level connection settings: TCP keep-alive of accepted and dialed
// sockets, the outbound dial keep-alive and the NTP client, each with its
// defaults.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace koru_config {

// Keep-alive durations are at most this many seconds.
inline constexpr std::uint64_t kKeepAliveCeilingSecs = 32767;
// The host name asked for the time when "ntp" names no server.
inline constexpr std::string_view kDefaultNtpServer = "time.cloudflare.com";

struct TcpKeepaliveConfig {
  bool enabled = true;
  std::chrono::seconds idle{300};
  std::chrono::seconds interval{30};
  std::uint32_t probes = 5;
  friend bool operator==(const TcpKeepaliveConfig&, const TcpKeepaliveConfig&) = default;
};

struct KeepAliveConfig {
  bool enabled = true;
  std::chrono::seconds idle{15};
  std::chrono::seconds interval{15};
  std::uint32_t probes = 9;
  friend bool operator==(const KeepAliveConfig&, const KeepAliveConfig&) = default;
};

struct NtpConfig {
  bool enabled = false;
  std::string server{kDefaultNtpServer};
  std::uint16_t port = 123;
  std::uint32_t interval_minutes = 30;
  std::optional<std::string> dialer_proxy;
  friend bool operator==(const NtpConfig&, const NtpConfig&) = default;
};

}  // namespace koru_config
