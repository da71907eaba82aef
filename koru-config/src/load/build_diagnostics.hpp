#pragma once
// The log events of the configuration build and of its neighbours (provider
// and geodata downloads, the download client, ECH lookups): keys accepted but
// not acted on, values replaced, and a few notable outcomes. Each function is
// one event site with its fixed level, target and fields; none changes what
// the caller does next. An event whose level is filtered out costs the level
// check only.
//
// The listener-entry and rematch-target checks are made where the load builds
// those records (settings/listeners*.cpp, load/validation.cpp), not here.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace koru_config::build_diagnostics {

inline constexpr std::string_view kTarget = "koru_config";
inline constexpr std::string_view kProviderTarget = "koru_config::proxy_provider";
inline constexpr std::string_view kHttpTarget = "koru_config::internal_http";
inline constexpr std::string_view kEchTarget = "koru_config::ech_dns";
inline constexpr std::string_view kGeodataTarget = "koru_config::geodata";

// ---- TUN block build ------------------------------------------------------
void warn_tun_outbound_interface_ignored();
void warn_tun_inet6_address_ignored();
// `stack` as written; compared after ASCII lower-casing. "mixed", "gvisor" and
// "mips" are reported; any other value logs nothing here.
void warn_tun_stack_replaced(std::string_view stack);

// ---- Proxy-group graph build ----------------------------------------------
void warn_group_parse_failed(std::string_view group, std::string_view error);
// `primary`: the member moved to the front, or "DIRECT" when none was chosen.
void info_global_selector_created(std::string_view primary);
void warn_global_selector_failed(std::string_view error);

// ---- TUN-type listener build ------------------------------------------------
void warn_tun_listener_inet6_address_ignored(std::string_view name);
// As warn_tun_stack_replaced, for a listener entry.
void warn_tun_listener_stack_replaced(std::string_view name, std::string_view stack);

// ---- Geodata ----------------------------------------------------------------
void warn_geodata_match_target_unknown(std::string_view target);
void warn_geodata_runtime_failed(std::string_view error);
void info_geodata_auto_updated(std::string_view path, std::uint64_t bytes);

// ---- Proxy providers --------------------------------------------------------
// `error` without the "proxy-provider '<provider>': " that many texts of the
// provider load begin with, for messages that name the provider themselves.
std::string_view provider_cause(std::string_view provider, std::string_view error);
// The download failed and the cache at `cache` stands in for it.
void warn_provider_fetch_failed_using_cache(std::string_view provider, std::string_view error,
                                            std::string_view cache);

// ---- Download client --------------------------------------------------------
// The error text followed by ": cause" for each cause, in order.
void warn_direct_fetch_fallback(std::string_view error, std::span<const std::string> causes);
// True for the header names the client never sends on a caller's behalf
// (compared without regard to ASCII case).
bool is_reserved_provider_header(std::string_view name);
void debug_reserved_provider_header(std::string_view name);

// ---- ECH lookup over DNS ----------------------------------------------------
void info_ech_config_fetched(std::string_view proxy, std::string_view query, std::uint64_t len);

// A text in quoted form: double quotes, with backslash escapes for quotes,
// backslashes and control characters.
std::string quoted(std::string_view text);

}  // namespace koru_config::build_diagnostics
