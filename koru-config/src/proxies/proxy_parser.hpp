#pragma once
// The proxy entry parser: one entry of "proxies" (or one proxy of a provider
// payload) becomes one outbound. The entry is read key by key into the typed
// record of its protocol (koru_proxy/outbound_spec.hpp), every check with its
// own error text; the record then goes to the builder registered for its kind
// (koru_proxy/outbound_builders.hpp) and the result is wrapped in a
// DialOptionsAdapter with the entry's per-node socket options.
//
// Raw entries are JSON objects: keys are looked up exactly, values are never
// coerced between kinds (a port written as text is no port), non-negative
// integers are kept apart from negative ones.
//
// Every failure is one error text; warnings are log events at WARN with the
// target kTarget, the message, and a "proxy" field naming the entry. Secrets
// (passwords, user ids, keys, pre-shared keys) never appear in either: a
// message names the field and at most the value's length.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <koru_common/enums.hpp>
#include <koru_common/host_resolver.hpp>
#include <koru_common/resolver_slot.hpp>
#include <koru_common/result.hpp>
#include <koru_common/tcp_dialer.hpp>
#include "proxies/dial_options_adapter.hpp"
#include "document/blocks/section_collections.hpp"
#include <koru_proxy/outbound_spec.hpp>
#include <koru_config/config_error.hpp>

namespace koru_config::proxy_parser {

inline constexpr std::string_view kTarget = "koru_config::proxy_parser";

// One entry: a JSON object (keys in byte order).
using RawEntry = nlohmann::json;
using ParseResult = koru_common::Result<std::shared_ptr<DialOptionsAdapter>, ConfigError>;
using OptionalText = std::optional<std::string>;
using SharedResolver = std::shared_ptr<koru_common::HostResolver>;

// The entry as the root reader keeps it, as a JSON object.
RawEntry raw_entry_from(const RawProxy& proxy);

// ---- Entry points -------------------------------------------------------------

// Parses one entry with the given entry dialer. `global_fingerprint` is the
// top-level global-client-fingerprint, `dns_slot` the slot `dns` nodes answer
// through. A Shadowsocks entry naming an external plugin program is refused
// unless `allow_external_plugin` is set (the document opted in explicitly).
ParseResult parse_proxy(const RawEntry& entry, const koru_common::TcpDialerPtr& dialer, bool ipv6,
                        const OptionalText& global_fingerprint, const koru_common::ResolverSlotPtr& dns_slot,
                        bool allow_external_plugin = false);

// An entry without a chained dialer; with a shared direct resolver a `direct`
// entry is built on it.
ParseResult parse_entry(const RawEntry& entry, bool ipv6, const SharedResolver& direct_resolver,
                        const OptionalText& global_fingerprint, const koru_common::ResolverSlotPtr& dns_slot,
                        bool allow_external_plugin = false);

// A proxy of a provider payload; `allow_external_plugin` is the provider's
// allow-external-plugin setting.
ParseResult parse_provider_entry(const RawEntry& entry, bool ipv6, bool allow_external_plugin,
                                 const koru_common::TcpDialerPtr& dialer,
                                 const OptionalText& global_fingerprint,
                                 const koru_common::ResolverSlotPtr& dns_slot);

// True for a "ss" entry whose `plugin` is a non-empty text that names no
// built-in plugin.
bool has_external_plugin(const RawEntry& entry);
// The built-in Shadowsocks plugin names.
bool is_builtin_plugin(std::string_view name) noexcept;

// TrustTunnel for a `type` that is "trusttunnel" after trimming, ignoring ASCII
// case; none otherwise.
std::optional<koru_common::AdapterType> probe_entry_kind(const RawEntry& entry);

// Warns about keys no part of the core reads for the entry's type.
void check_known_keys(const RawEntry& entry, const OptionalText& provider = std::nullopt);

// The ignored-key report the key check hands its findings to: (section label,
// keys). The default sorts, drops duplicates and warns once about all of them
// ("unknown keys in {}: {} (not recognized; check spelling)", target
// koru_config::validation); the configuration build installs its full report.
using IgnoredKeyReporter = void (*)(std::string_view section, std::span<const std::string> keys);
void set_ignored_key_reporter(IgnoredKeyReporter reporter) noexcept;
void default_ignored_key_report(std::string_view section, std::span<const std::string> keys);

// ---- Shared readers ------------------------------------------------------------

// `port`: "{label}: missing port", "{label}: port {} exceeds 65535",
// "{label}: port must be non-zero".
koru_common::Result<std::uint16_t, ConfigError> read_port(const RawEntry& entry, std::string_view label);

// `server` (a text; `missing_server` is the whole error when it is absent),
// then `port` as read_port with `port_label`.
koru_common::Result<std::pair<std::string, std::uint16_t>, ConfigError> read_endpoint(
    const RawEntry& entry, std::string_view missing_server, std::string_view port_label);

// `client-fingerprint`, falling back to the normalised global one. With
// `keep_none` a "none" is kept as the text "none".
koru_common::Result<OptionalText, ConfigError> read_client_fingerprint(const RawEntry& entry,
                                                                       std::string_view label,
                                                                       const OptionalText& global_fingerprint,
                                                                       bool keep_none);

// Trimmed; empty or "none" (any case) gives none; otherwise lower case.
OptionalText normalize_fingerprint(const OptionalText& fingerprint);

// ---- Dial options and special nodes ---------------------------------------------------

koru_common::Result<koru_proxy::DialOptions, ConfigError> read_dial_options(std::string_view name,
                                                                            const RawEntry& entry);
koru_common::Result<void, ConfigError> require_plain_dialer(std::string_view name, std::string_view type_word,
                                                            const koru_common::TcpDialer& dialer);
std::shared_ptr<DialOptionsAdapter> wrap_dial_options(koru_common::AdapterPtr inner,
                                                      koru_proxy::DialOptions options);
// Sets a front when the dialer is chained and the entry names a usable server and port.
void attach_dialer_front(DialOptionsAdapter& adapter, const RawEntry& entry,
                         const koru_common::TcpDialerPtr& dialer);

koru_common::Result<koru_proxy::DirectOptions, ConfigError> build_direct_node(
    std::string_view name, const RawEntry& entry, bool ipv6, const SharedResolver& direct_resolver);
koru_common::Result<koru_proxy::DnsNodeOptions, ConfigError> build_dns_node(
    std::string_view name, const RawEntry& entry, const koru_common::ResolverSlotPtr& slot);
koru_common::Result<void, ConfigError> require_dns_name(const RawEntry& entry);
koru_common::Result<koru_proxy::RematchOptions, ConfigError> build_rematch_node(std::string_view name,
                                                                                const RawEntry& entry);
koru_common::Result<void, ConfigError> require_rematch_name(const RawEntry& entry);

// ---- Protocol readers --------------------------------------------------------------------

koru_common::Result<koru_proxy::ShadowsocksOptions, ConfigError> parse_ss(
    std::string_view name, const RawEntry& entry, const koru_common::TcpDialer& dialer,
    const OptionalText& global_fingerprint);
koru_common::Result<koru_proxy::TrojanOptions, ConfigError> parse_trojan(std::string_view name,
                                                                         const RawEntry& entry);
koru_common::Result<koru_proxy::HttpOptions, ConfigError> parse_http(std::string_view name,
                                                                     const RawEntry& entry);
koru_common::Result<koru_proxy::Socks5Options, ConfigError> parse_socks5(std::string_view name,
                                                                         const RawEntry& entry);
koru_common::Result<koru_proxy::VlessOptions, ConfigError> parse_vless(
    std::string_view name, const RawEntry& entry, const OptionalText& global_fingerprint);
koru_common::Result<koru_proxy::VmessOptions, ConfigError> parse_vmess(
    std::string_view name, const RawEntry& entry, const OptionalText& global_fingerprint);
koru_common::Result<koru_proxy::SnellOptions, ConfigError> parse_snell(std::string_view name,
                                                                       const RawEntry& entry);
koru_common::Result<koru_proxy::Hysteria2Options, ConfigError> parse_hysteria2(
    std::string_view name, const RawEntry& entry, const koru_common::TcpDialer& dialer);
koru_common::Result<koru_proxy::AnyTlsOptions, ConfigError> parse_anytls(
    std::string_view name, const RawEntry& entry, const OptionalText& global_fingerprint);

// "snell[{name}]: {error}" (an error already carrying that prefix is kept).
std::string snell_wrap_error(std::string_view name, std::string_view error);

// ---- VLESS / VMess pieces -------------------------------------------------------------------

// 32 hexadecimal digits once every "-" is dropped.
koru_common::Result<std::array<std::uint8_t, 16>, ConfigError> parse_uuid(std::string_view text);
// none for "none" or ""; "vless: invalid vless encryption value (...)" otherwise.
koru_common::Result<std::shared_ptr<const koru_proxy::VlessEncryption>, ConfigError> parse_vless_encryption(
    std::string_view text);
koru_common::Result<std::optional<koru_proxy::RealityOptions>, ConfigError> parse_reality_opts(
    std::string_view name, const RawEntry& entry);
koru_common::Result<koru_proxy::XhttpOptions, ConfigError> parse_xhttp_opts(const RawEntry& entry,
                                                                            std::string_view server,
                                                                            std::string_view server_name,
                                                                            bool tls);

std::vector<std::string> string_list(const RawEntry& sequence);
std::vector<std::string> default_alpn(std::string_view network, std::vector<std::string> list);
koru_proxy::HeaderList header_map(const RawEntry& mapping);
std::uint32_t ws_max_early_data(const RawEntry& ws_opts);
koru_proxy::TlsOptions drop_ech_under_reality(std::string_view name, koru_proxy::TlsOptions options);

// ---- Multiplexing ----------------------------------------------------------------------------------

// none: no block, or not enabled. `quiet` suppresses warnings, never errors.
koru_common::Result<std::optional<koru_proxy::MuxOptions>, ConfigError> parse_mux_options(
    std::string_view label, const RawEntry& entry, bool quiet);
// The strict-mode re-check of every ss/trojan/vless/vmess entry's block.
koru_common::Result<void, ConfigError> scan_mux_entries(std::span<const RawEntry> proxies, bool strict);

// ---- Shadowsocks plugin options ----------------------------------------------------------------------

OptionalText plugin_opts_text(const RawEntry& value);

// ---- Hysteria2 pieces ------------------------------------------------------------------------------------

koru_common::Result<std::uint64_t, ConfigError> hysteria2_bandwidth(std::string_view name,
                                                                    std::string_view key,
                                                                    const RawEntry* value);
koru_common::Result<std::optional<koru_proxy::HopInterval>, ConfigError> hysteria2_hop_interval(
    std::string_view name, const RawEntry* value);

}  // namespace koru_config::proxy_parser
