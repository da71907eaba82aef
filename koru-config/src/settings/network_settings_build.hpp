#pragma once
// The checks that turn the top-level connection keys as written into the
// records of koru_config/network_settings.hpp, or into the error text that
// ends the load.

#include <optional>
#include <string>

#include <koru_common/result.hpp>
#include <koru_config/network_settings.hpp>
#include "document/raw_config.hpp"

namespace koru_config {

using CheckError = std::string;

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
