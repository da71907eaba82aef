#pragma once
// Checks of the top-level connection settings: TCP keep-alive of accepted and
// dialed sockets, the outbound dial keep-alive, the NTP client and the user
// agent the core sends with its own HTTP requests. Each check turns the keys
// as written into a record with its defaults, or into the error text that
// ends the load.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <koru_common/result.hpp>
#include <koru_config/raw_config.hpp>

namespace koru_config {

using CheckError = std::string;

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

// "tcp-keepalive", "tcp-keepalive-idle", "tcp-keepalive-interval",
// "tcp-keepalive-probes". With "tcp-keepalive: false" each of the three
// others that is given draws a warning; the values stay filled in.
koru_common::Result<TcpKeepaliveConfig, CheckError> check_tcp_keepalive(const RawConfig& config);

// "keep-alive-idle", "keep-alive-interval" (0 means the default of 15 s) and
// "disable-keep-alive".
koru_common::Result<KeepAliveConfig, CheckError> check_keep_alive(const RawConfig& config);

// The "ntp" section; without it the time client is off with the defaults.
koru_common::Result<NtpConfig, CheckError> build_ntp(const RawConfig& config);

// "global-ua": control bytes (but tab) refused, spaces and tabs trimmed; none
// when absent or blank.
koru_common::Result<std::optional<std::string>, CheckError> check_global_ua(
    const std::optional<std::string>& global_ua);

// The user agent of the load's own downloads: "global-ua" as check_global_ua
// accepts it, else (refused, absent or blank) the built-in user agent.
std::string download_user_agent(const std::optional<std::string>& global_ua);

}  // namespace koru_config
