#pragma once
// The general and controller settings of a load, read from the document's
// top-level keys.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <koru_common/metadata.hpp>
#include <koru_common/result.hpp>
#include "document/raw_config.hpp"
#include <koru_config/runtime_config.hpp>

namespace koru_config {

// The listen host of the port shorthands and the "tproxy-sni" default.
std::pair<std::string, bool> effective_bind_address(const RawConfig& config);
// "log-level" as given, "info" when absent.
std::string default_log_level(const std::optional<std::string>& level);
// "bind-address": absent "127.0.0.1"; empty or "*" "0.0.0.0"; else as given.
std::string bind_address_text(const RawConfig& config);
// None for an absent or empty text; ":port" means "0.0.0.0:port"; otherwise an
// IP socket address, else "invalid {key} socket address '{text}': {reason}".
koru_common::Result<std::optional<koru_common::SocketAddr>, std::string> normalize_listen_addr(
    std::string_view key, const std::optional<std::string>& text);

// "tcp-idle-timeout": none when absent or 0; above the ceiling
// "tcp-idle-timeout: {}s exceeds the {}s ceiling".
koru_common::Result<std::optional<std::chrono::seconds>, std::string> check_tcp_idle_timeout(
    const RawConfig& config);

// Mode, idle timeout and the flags. Unknown modes: error in strict mode
// ("mode: ... (strict mode)"), otherwise a warning and rule mode.
koru_common::Result<GeneralSettings, std::string> build_general_settings(const RawConfig& config);
koru_common::Result<ControllerSettings, std::string> build_controller_settings(const RawConfig& config);

}  // namespace koru_config
