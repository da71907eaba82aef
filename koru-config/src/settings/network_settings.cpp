#include <koru_config/network_settings.hpp>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/net.hpp>
#include <koru_common/user_agent.hpp>
#include "load/build_diagnostics.hpp"
#include "document/value_text.hpp"
#include "settings/network_settings_build.hpp"
#include "config_fail.hpp"

namespace koru_config {

using koru_common::fail;

namespace {

koru_common::Result<std::chrono::seconds, CheckError> tcp_keepalive_secs(
    std::string_view key, const std::optional<std::uint64_t>& value, std::uint64_t fallback) {
  if (!value) return std::chrono::seconds(fallback);
  if (*value == 0) return invalid_document(fmt::format("{}: must be at least 1 second", key));
  if (*value > kKeepAliveCeilingSecs)
    return invalid_document(
        fmt::format("{}: {}s exceeds the {}s ceiling", key, *value, kKeepAliveCeilingSecs));
  return std::chrono::seconds(*value);
}

koru_common::Result<std::chrono::seconds, CheckError> keep_alive_secs(
    std::string_view key, const std::optional<std::uint64_t>& value) {
  if (!value || *value == 0) return std::chrono::seconds(15);
  if (*value > kKeepAliveCeilingSecs)
    return invalid_document(
        fmt::format("{}: {}s exceeds the {}s ceiling", key, *value, kKeepAliveCeilingSecs));
  return std::chrono::seconds(*value);
}

}  // namespace

koru_common::Result<TcpKeepaliveConfig, CheckError> check_tcp_keepalive(const RawConfig& config) {
  TcpKeepaliveConfig out;
  auto idle = tcp_keepalive_secs("tcp-keepalive-idle", config.tcp_keepalive_idle, 300);
  if (!idle) return fail(std::move(idle.error()));
  auto interval = tcp_keepalive_secs("tcp-keepalive-interval", config.tcp_keepalive_interval, 30);
  if (!interval) return fail(std::move(interval.error()));
  if (config.tcp_keepalive_probes) {
    if (*config.tcp_keepalive_probes == 0)
      return invalid_document("tcp-keepalive-probes: must be at least 1");
    if (*config.tcp_keepalive_probes > 127)
      return invalid_document("tcp-keepalive-probes: must be at most 127");
    out.probes = *config.tcp_keepalive_probes;
  }
  out.idle = *idle;
  out.interval = *interval;
  out.enabled = config.tcp_keepalive.value_or(true);
  if (config.tcp_keepalive == false) {
    const std::pair<std::string_view, bool> given[] = {
        {"tcp-keepalive-idle", config.tcp_keepalive_idle.has_value()},
        {"tcp-keepalive-interval", config.tcp_keepalive_interval.has_value()},
        {"tcp-keepalive-probes", config.tcp_keepalive_probes.has_value()}};
    for (const auto& [key, present] : given) {
      if (present && koru_common::log::enabled(koru_common::log::Level::Warn))
        koru_common::log::warn(
            build_diagnostics::kTarget,
            fmt::format("{}: has no effect while tcp-keepalive is false; remove it to suppress this warning",
                        key));
    }
  }
  return out;
}

koru_common::Result<KeepAliveConfig, CheckError> check_keep_alive(const RawConfig& config) {
  KeepAliveConfig out;
  auto idle = keep_alive_secs("keep-alive-idle", config.keep_alive_idle);
  if (!idle) return fail(std::move(idle.error()));
  auto interval = keep_alive_secs("keep-alive-interval", config.keep_alive_interval);
  if (!interval) return fail(std::move(interval.error()));
  out.idle = *idle;
  out.interval = *interval;
  out.enabled = config.disable_keep_alive != true;
  return out;
}

koru_common::Result<std::optional<std::string>, CheckError> check_global_ua(
    const std::optional<std::string>& global_ua) {
  if (!global_ua) return std::optional<std::string>{};
  for (const char ch : *global_ua) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != 0x09) || c == 0x7F)
      return invalid_document(
          "global-ua contains bytes that are not legal in an HTTP header value "
          "(newline/NUL/control characters are "
          "rejected)");
  }
  std::string_view text = *global_ua;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(text));
}

koru_common::Result<NtpConfig, CheckError> build_ntp(const RawConfig& config) {
  NtpConfig out;
  const RawNtp* ntp = config.ntp ? &*config.ntp : nullptr;
  const std::string configured = ntp && ntp->server ? *ntp->server : std::string(kDefaultNtpServer);
  std::string_view server = value_text::trim_unicode_space(configured);
  if (server.empty()) return invalid_document("ntp.server must not be empty");
  if (server.size() >= 2 && server.front() == '[' && server.back() == ']')
    server = server.substr(1, server.size() - 2);
  if (!koru_common::net::is_valid_host(server))
    return invalid_document(
        fmt::format("ntp.server '{}': expected a host or IP literal, not a host:port or URI", configured));
  out.server = std::string(server);
  if (!ntp) return out;

  if (ntp->port) {
    if (*ntp->port == 0) return invalid_document(fmt::format("ntp.port {}: expected 1 to 65535", *ntp->port));
    out.port = *ntp->port;
  }
  if (ntp->interval) {
    if (*ntp->interval < 1 || *ntp->interval > 525600)
      return invalid_document(fmt::format("ntp.interval {}: expected 1 to 525600 minutes", *ntp->interval));
    out.interval_minutes = static_cast<std::uint32_t>(*ntp->interval);
  }
  if (ntp->dialer_proxy && !ntp->dialer_proxy->empty() && *ntp->dialer_proxy != "DIRECT")
    out.dialer_proxy = *ntp->dialer_proxy;
  out.enabled = ntp->enable.value_or(false);
  return out;
}

std::string download_user_agent(const std::optional<std::string>& global_ua) {
  auto ua = check_global_ua(global_ua);
  if (ua && *ua) return **ua;
  return std::string(koru_common::user_agent::kBuiltinUserAgent);
}

}  // namespace koru_config
