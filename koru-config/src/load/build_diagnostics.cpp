#include "load/build_diagnostics.hpp"

#include <array>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>

namespace koru_config::build_diagnostics {

namespace log = koru_common::log;

using koru_common::unicode_text::ascii_lowercase;

namespace {

// One warn-level event with the `message` field only; formatted only when wanted.
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!log::enabled(log::Level::Warn)) return;
  log::warn(target, fmt::format(f, std::forward<Args>(args)...));
}

void listener_warn(std::string_view name, std::string_view rest) {
  if (!log::enabled(log::Level::Warn)) return;
  log::warn(kTarget, fmt::format("listeners[{}]{}", name, rest));
}

// The stack words that are reported, with the tail of their message.
std::string_view stack_notice(std::string_view stack_lower) {
  if (stack_lower == "mixed")
    return "mixed is system here — kernel TCP, and UDP parsed in the pump rather than by a userspace stack";
  if (stack_lower == "gvisor") return "gvisor is not available; using the userspace (lwip) stack";
  if (stack_lower == "mips") return "mips is not available; using the userspace (lwip) stack";
  return {};
}

}  // namespace

void warn_tun_outbound_interface_ignored() {
  KORU_LOG(
      Warn, kTarget,
      "tun.outbound-interface: only used when auto-route captures all traffic ('auto-route: true'); ignored");
}

void warn_tun_inet6_address_ignored() {
  KORU_LOG(
      Warn, kTarget,
      "tun.inet6-address: only used when auto-route captures all traffic ('auto-route: true'); ignored (the "
      "device stays IPv4-only)");
}

void warn_tun_stack_replaced(std::string_view stack) {
  if (!log::enabled(log::Level::Warn)) return;
  const std::string_view notice = stack_notice(ascii_lowercase(stack));
  if (!notice.empty()) warn(kTarget, "tun.stack: {}", notice);
}

void warn_group_parse_failed(std::string_view group, std::string_view error) {
  warn(kTarget, "Failed to parse proxy group '{}': {}", group, error);
}

void info_global_selector_created(std::string_view primary) {
  KORU_LOG(Info, kTarget, "Auto-created GLOBAL selector with all proxies",
           {{"primary", std::string(primary)}});
}

void warn_global_selector_failed(std::string_view error) {
  warn(kTarget, "Failed to create GLOBAL selector: {}", error);
}

void warn_tun_listener_inet6_address_ignored(std::string_view name) {
  listener_warn(
      name,
      ".inet6-address: only used when auto-route captures all traffic ('auto-route: true' or 'global'); "
      "ignored (the device stays IPv4-only)");
}

void warn_tun_listener_stack_replaced(std::string_view name, std::string_view stack) {
  if (!log::enabled(log::Level::Warn)) return;
  const std::string_view notice = stack_notice(ascii_lowercase(stack));
  if (!notice.empty()) listener_warn(name, fmt::format(".stack: {}", notice));
}

void warn_geodata_match_target_unknown(std::string_view target) {
  warn(kTarget,
       "geodata download: MATCH target '{}' is not a known proxy or group; falling back to the first named "
       "proxy",
       target);
}

void warn_geodata_runtime_failed(std::string_view error) {
  warn(kTarget, "geodata: building the download runtime failed: {}", error);
}

void info_geodata_auto_updated(std::string_view path, std::uint64_t bytes) {
  if (!log::enabled(log::Level::Info)) return;
  log::info(kGeodataTarget, fmt::format("auto-update: {} updated ({} bytes)", path, bytes));
}

std::string_view provider_cause(std::string_view provider, std::string_view error) {
  const std::string prefix = fmt::format("proxy-provider '{}': ", provider);
  if (error.starts_with(prefix)) error.remove_prefix(prefix.size());
  return error;
}

void warn_provider_fetch_failed_using_cache(std::string_view provider, std::string_view error,
                                            std::string_view cache) {
  if (!log::enabled(log::Level::Warn)) return;
  log::warn(kProviderTarget,
            fmt::format("proxy-provider '{}': HTTP provider fetch failed ({}); using the cache at {}",
                        provider, provider_cause(provider, error), cache),
            {{"provider", std::string(provider)}, {"error", std::string(error)}});
}

void warn_direct_fetch_fallback(std::string_view error, std::span<const std::string> causes) {
  if (!log::enabled(log::Level::Warn)) return;
  std::string chain(error);
  for (const std::string& cause : causes) {
    chain += ": ";
    chain += cause;
  }
  log::warn(kHttpTarget, fmt::format("{}; falling back to a direct fetch", chain));
}

bool is_reserved_provider_header(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kReserved{"te",
                                                              "trailer",
                                                              "upgrade",
                                                              "accept-encoding",
                                                              "host",
                                                              "connection",
                                                              "keep-alive",
                                                              "content-length",
                                                              "proxy-connection",
                                                              "proxy-authenticate",
                                                              "proxy-authorization",
                                                              "transfer-encoding"};
  const std::string lowered = ascii_lowercase(name);
  for (std::string_view r : kReserved)
    if (lowered == r) return true;
  return false;
}

void debug_reserved_provider_header(std::string_view name) {
  if (!log::enabled(log::Level::Debug)) return;
  log::debug(kHttpTarget, fmt::format("ignoring reserved provider header {}", quoted(name)));
}

void info_ech_config_fetched(std::string_view proxy, std::string_view query, std::uint64_t len) {
  KORU_LOG(Info, kEchTarget, "ech-opts: fetched ECH config from DNS HTTPS record",
           {{"proxy", std::string(proxy)}, {"query", std::string(query)}, {"len", len}});
}

std::string quoted(std::string_view text) { return koru_common::unicode_text::debug_quoted(text); }

}  // namespace koru_config::build_diagnostics
