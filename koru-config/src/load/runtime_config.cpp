/*
 * Turns the top-level keys of the raw document into general and controller settings, filling in
 * defaults for keys that are left out. Two builders do the work and share small helpers that each
 * normalize one value. A value that cannot be used, such as a malformed controller address or an
 * idle timeout above the ceiling, ends the build with an error, while a milder problem is logged
 * and the build goes on. Nothing is kept between calls.
 */
#include <koru_config/runtime_config.hpp>
#include "load/runtime_settings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/net.hpp>
#include "config_fail.hpp"

namespace koru_config {

using koru_common::Result;
namespace log = koru_common::log;

namespace {
using Unexpected = std::unexpected<ConfigError>;

// Lets a key written with an empty value behave as if it had been left out.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}
}  // namespace

std::string bind_address_text(const RawConfig& config) {
  if (!config.bind_address) return "127.0.0.1";
  if (config.bind_address->empty() || *config.bind_address == "*") return "0.0.0.0";
  return *config.bind_address;
}

std::pair<std::string, bool> effective_bind_address(const RawConfig& config) {
  std::string host = config.allow_lan.value_or(false) ? bind_address_text(config) : std::string("127.0.0.1");
  return {std::move(host), config.tproxy_sni.value_or(true)};
}

std::string default_log_level(const std::optional<std::string>& level) { return level.value_or("info"); }

Result<std::optional<koru_common::SocketAddr>, ConfigError> normalize_listen_addr(
    std::string_view key, const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::optional<koru_common::SocketAddr>{};
  std::string full = text->starts_with(':') ? "0.0.0.0" + *text : *text;
  // A socket address as written: the port in plain digits and an IPv6 host in
  // brackets ("::1:53" would be ambiguous).
  const std::string_view whole(full);
  // Splitting at the last colon turns "[::1]:53" into "[::1]" and "53". Without a colon the port
  // stays empty and the address is refused.
  const std::size_t colon = whole.rfind(':');
  const std::string_view host = colon == std::string_view::npos ? whole : whole.substr(0, colon);
  const std::string_view port =
      colon == std::string_view::npos ? std::string_view() : whole.substr(colon + 1);
  // The digit test refuses a port such as "+53" before the parser sees it. The empty case needs
  // its own test because all_of is true for an empty range.
  const bool plain_port =
      !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  const bool bare_v6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  auto parsed = plain_port && !bare_v6 ? koru_common::net::parse_socket_addr_text(full) : std::nullopt;
  if (!parsed) {
    return invalid_document(
        fmt::format("invalid {} socket address '{}': {}", key, *text, "invalid socket address syntax"));
  }
  return std::optional<koru_common::SocketAddr>{*parsed};
}

Result<std::optional<std::chrono::seconds>, ConfigError> check_tcp_idle_timeout(const RawConfig& config) {
  if (!config.tcp_idle_timeout || *config.tcp_idle_timeout == 0) return std::optional<std::chrono::seconds>();
  // A timeout equal to the ceiling is still accepted.
  if (*config.tcp_idle_timeout > kTimeoutCeilingSeconds) {
    return invalid_document(fmt::format("tcp-idle-timeout: {}s exceeds the {}s ceiling",
                                        *config.tcp_idle_timeout, kTimeoutCeilingSeconds));
  }
  return std::optional<std::chrono::seconds>(*config.tcp_idle_timeout);
}

Result<GeneralSettings, ConfigError> build_general_settings(const RawConfig& config) {
  GeneralSettings out;
  auto idle = check_tcp_idle_timeout(config);
  if (!idle) return Unexpected(std::move(idle.error()));
  out.tcp_idle_timeout = *idle;
  auto mode = koru_common::tunnel_mode_from_str(config.mode.value_or("rule"));
  if (mode) {
    out.mode = *mode;
  } else if (config.strict.value_or(false)) {
    return strict_refusal(fmt::format("mode: {} (strict mode)", mode.error()));
  } else {
    // out.mode is not assigned on this path, so the fallback named in the message rests on the
    // value GeneralSettings starts with.
    auto message = fmt::format("mode: {}; defaulting to 'rule'", mode.error());
    log::warn("koru_config", message, {{"message", message}});
  }
  out.log_level = default_log_level(config.log_level);
  // Stored without regard to allow-lan; effective_bind_address is the place where the two keys are
  // combined.
  out.bind_address = bind_address_text(config);
  out.ipv6 = config.ipv6.value_or(false);
  out.allow_lan = config.allow_lan.value_or(false);
  out.connection_notes = config.connection_notes.value_or(false);
  // Only an explicit "enable: false" turns this off; a missing block and a block without the key
  // both leave it on.
  out.logbook = config.logbook ? config.logbook->enable.value_or(true) : true;
  out.tcp_concurrent = config.tcp_concurrent.value_or(true);
  out.max_connections = config.max_connections.value_or(256);
  out.find_process_mode = config.find_process_mode.value_or(koru_common::FindProcessMode::Strict);
  return out;
}

Result<ControllerSettings, ConfigError> build_controller_settings(const RawConfig& config) {
  ControllerSettings out;
  if (non_empty(config.external_ui)) {
    std::filesystem::path ui(*config.external_ui);
    // "ui" with the name "dash" gives "ui/dash". A name without external-ui has no effect, since
    // this branch is then not entered.
    if (non_empty(config.external_ui_name)) ui /= *config.external_ui_name;
    out.external_ui = std::move(ui);
  }
  out.external_controller_tls = non_empty(config.external_controller_tls);
  if (config.tls) {
    out.tls_certificate = non_empty(config.tls->certificate);
    out.tls_private_key = non_empty(config.tls->private_key);
  }
  // Only warns: the certificate and key texts stay in the result.
  if (!out.external_controller_tls && (out.tls_certificate || out.tls_private_key)) {
    std::string message =
        "tls.certificate/tls.private-key set without external-controller-tls; the keys only feed the HTTPS "
        "controller listener and are ignored";
    log::warn("koru_config", message, {{"message", message}});
  }
  auto controller = normalize_listen_addr("external-controller", config.external_controller);
  if (!controller) return Unexpected(controller.error());
  out.external_controller = *controller;
  out.external_controller_unix = non_empty(config.external_controller_unix);
  out.external_controller_pipe = non_empty(config.external_controller_pipe);
  if (config.external_controller_cors) {
    // A block without allow-origins gives an empty list; without the block, out.cors keeps the
    // values it starts with.
    out.cors.allow_origins =
        config.external_controller_cors->allow_origins.value_or(std::vector<std::string>{});
    out.cors.allow_private_network = config.external_controller_cors->allow_private_network.value_or(false);
  }
  out.secret = config.secret;
  out.external_ui_url = non_empty(config.external_ui_url);
  return out;
}

}  // namespace koru_config
