// Entry points of the proxy parser: name and type checks, the dispatch from
// the type word to the protocol readers, the builder seam, and the key check.

#include "proxies/proxy_parser.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <koru_common/log.hpp>
#include <koru_proxy/outbound_builders.hpp>

#include "proxies/proxy_raw.hpp"
#include "config_fail.hpp"

namespace koru_config::proxy_parser {

using namespace koru_proxy;
using koru_common::AdapterType;
using koru_common::fail;

namespace {

constexpr std::string_view kNotCompiled = "proxy type '{}' is not compiled into this build";

// How a builder's failure reads for the entry's protocol.
std::string wrap_build_error(std::string_view type_word, std::string_view name, const OutboundBuildError& e) {
  using Stage = OutboundBuildError::Stage;
  if (type_word == "ss") return fmt::format("ss: {}", e.text);
  if (type_word == "snell") return snell_wrap_error(name, e.text);
  if (type_word == "vless" || type_word == "vmess") {
    if (e.stage == Stage::TlsLayer) return fmt::format("{}: TLS layer error: {}", type_word, e.text);
    if (e.stage == Stage::WsLayer) return fmt::format("{}: ws layer error: {}", type_word, e.text);
  }
  return e.text;
}

// The registered builder of the record's kind turns it into an outbound.
koru_common::Result<koru_common::AdapterPtr, ConfigError> build_outbound(std::string_view type_word,
                                                                         std::string_view name,
                                                                         const OutboundSpec& spec,
                                                                         koru_common::TcpDialerPtr dialer) {
  const AdapterType kind = adapter_type_of(spec);
  const OutboundBuilder builder = OutboundBuilderRegistry::global().find(kind);
  if (!builder) return not_in_build(fmt::format(fmt::runtime(kNotCompiled), type_word));
  OutboundBuildContext context{std::string(name), std::move(dialer)};
  auto built = builder(spec, context);
  if (!built) return invalid_document(wrap_build_error(type_word, name, built.error()));
  if (!*built)
    return invalid_document(
        fmt::format("{}[{}]: the outbound builder returned no outbound", type_word, name));
  return std::move(*built);
}

std::string external_plugin_refusal(std::string_view name, std::string_view plugin) {
  return fmt::format(
      "ss[{}]: external SIP003 plugin '{}' is not allowed — it spawns a local executable named by the "
      "configuration; allow external plugins for this configuration explicitly to opt in",
      name, plugin);
}

std::string entry_name_or_unknown(const RawEntry& entry) {
  const auto name = raw::str_at(entry, "name");
  return name ? std::string(*name) : std::string("?");
}

std::atomic<IgnoredKeyReporter> g_reporter{&default_ignored_key_report};

// Keys every entry may carry, whatever its type.
constexpr std::array<std::string_view, 8> kCommonKeys = {
    "name", "type", "dialer-proxy", "routing-mark", "interface-name", "ip-version", "tfo", "mptcp"};

using KeyList = std::vector<std::string_view>;

const std::map<std::string_view, KeyList>& accepted_keys() {
  static const std::map<std::string_view, KeyList> kTable = [] {
    std::map<std::string_view, KeyList> t;
    t["ss"] = {"server",      "port",        "password",           "cipher", "udp", "plugin",
               "plugin-opts", "plugin-mode", "client-fingerprint", "smux",   "mux"};
    t["trojan"] = {"server", "port", "password", "sni", "skip-cert-verify", "udp", "smux", "mux"};
    t["http"] = {"server", "port", "tls", "skip-cert-verify", "username", "password", "headers"};
    t["socks5"] = {"server", "port", "tls", "skip-cert-verify", "username", "password", "udp"};
    t["vless"] = {"server",       "port",
                  "uuid",         "udp",
                  "tls",          "skip-cert-verify",
                  "servername",   "alpn",
                  "network",      "client-fingerprint",
                  "reality-opts", "encryption",
                  "flow",         "ech-opts",
                  "ws-opts",      "grpc-opts",
                  "h2-opts",      "http-upgrade-opts",
                  "xhttp-opts",   "smux",
                  "mux"};
    t["vmess"] = {"server",     "port", "uuid",    "alterId",
                  "cipher",     "udp",  "tls",     "skip-cert-verify",
                  "servername", "alpn", "network", "client-fingerprint",
                  "ws-opts",    "smux", "mux"};
    t["snell"] = {"server", "port", "psk", "udp", "reuse", "version", "obfs-opts", "mode"};
    t["anytls"] = {"server",
                   "port",
                   "password",
                   "sni",
                   "skip-cert-verify",
                   "udp",
                   "alpn",
                   "fingerprint",
                   "name-cert-verify",
                   "client-fingerprint",
                   "ech-opts",
                   "certificate",
                   "private-key",
                   "shadow-tls-opts",
                   "restls-opts",
                   "jls-opts",
                   "client-metadata",
                   "idle-session-check-interval",
                   "idle-session-timeout",
                   "min-idle-session",
                   "disable-reuse"};
    t["hysteria2"] = {"server",
                      "port",
                      "ports",
                      "password",
                      "sni",
                      "skip-cert-verify",
                      "udp",
                      "up",
                      "down",
                      "obfs",
                      "obfs-password",
                      "obfs-min-packet-size",
                      "obfs-max-packet-size",
                      "hop-interval",
                      "fingerprint",
                      "fast-open",
                      "alpn",
                      "initial-stream-receive-window",
                      "max-stream-receive-window",
                      "initial-connection-receive-window",
                      "max-connection-receive-window",
                      "quic-connections",
                      "certificate",
                      "private-key",
                      "ech-opts",
                      "realm-opts",
                      "cwnd",
                      "udp-mtu",
                      "bbr-profile"};
    t["direct"] = {"connect-timeout", "dns"};
    t["dns"] = {};
    t["rematch"] = {"target-rematch-name", "target-sub-rule"};
    const KeyList wireguard = {"server",
                               "port",
                               "private-key",
                               "public-key",
                               "pre-shared-key",
                               "ip",
                               "ipv6",
                               "allowed-ips",
                               "reserved",
                               "mtu",
                               "udp",
                               "remote-dns-resolve",
                               "persistent-keepalive",
                               "dns",
                               "ip-stack",
                               "amnezia-wg-option"};
    t["wireguard"] = wireguard;
    t["WireGuard"] = wireguard;
    t["trusttunnel"] = {"server",
                        "port",
                        "username",
                        "password",
                        "sni",
                        "skip-cert-verify",
                        "name-cert-verify",
                        "client-fingerprint",
                        "alpn",
                        "udp",
                        "quic",
                        "max-connections",
                        "min-streams",
                        "max-streams",
                        "platform",
                        "app-name",
                        "headers",
                        "health-check",
                        "certificate",
                        "private-key",
                        "fingerprint",
                        "cert-fingerprint",
                        "reality-opts",
                        "ech-opts",
                        "curve-preferences",
                        "ca",
                        "ca-str",
                        "bbr-profile",
                        "bbr-opts",
                        "congestion-controller",
                        "cwnd"};
    return t;
  }();
  return kTable;
}

// Parses a protocol entry, then builds and wraps it.
template <class Reader>
ParseResult build_protocol(std::string_view type_word, std::string_view name, const RawEntry& entry,
                           DialOptions dial_options, const koru_common::TcpDialerPtr& dialer,
                           koru_common::TcpDialerPtr builder_dialer, Reader&& read) {
  auto spec = read();
  if (!spec) return fail(std::move(spec.error()));
  auto built = build_outbound(type_word, name, OutboundSpec(std::move(*spec)), std::move(builder_dialer));
  if (!built) return fail(std::move(built.error()));
  auto adapter = wrap_dial_options(std::move(*built), std::move(dial_options));
  attach_dialer_front(*adapter, entry, dialer);
  return adapter;
}

}  // namespace

RawEntry raw_entry_from(const RawProxy& proxy) {
  RawEntry out = RawEntry::object();
  for (const auto& [key, value] : proxy) out[key] = value;
  return out;
}

OptionalText normalize_fingerprint(const OptionalText& fingerprint) {
  if (!fingerprint) return std::nullopt;
  const std::string_view t = raw::trim(*fingerprint);
  if (t.empty() || raw::iequals_ascii(t, "none")) return std::nullopt;
  return raw::ascii_lower(t);
}

koru_common::Result<std::uint16_t, ConfigError> read_port(const RawEntry& entry, std::string_view label) {
  const auto value = raw::as_u64(raw::find(entry, "port"));
  if (!value) return invalid_document(fmt::format("{}: missing port", label));
  if (*value >= 65536) return invalid_document(fmt::format("{}: port {} exceeds 65535", label, *value));
  if (*value == 0) return invalid_document(fmt::format("{}: port must be non-zero", label));
  return static_cast<std::uint16_t>(*value);
}

koru_common::Result<std::pair<std::string, std::uint16_t>, ConfigError> read_endpoint(
    const RawEntry& entry, std::string_view missing_server, std::string_view port_label) {
  const auto server = raw::str_at(entry, "server");
  if (!server) return invalid_document(std::string(missing_server));
  auto port = read_port(entry, port_label);
  if (!port) return fail(std::move(port.error()));
  return std::pair<std::string, std::uint16_t>(*server, *port);
}

koru_common::Result<OptionalText, ConfigError> read_client_fingerprint(const RawEntry& entry,
                                                                       std::string_view label,
                                                                       const OptionalText& global_fingerprint,
                                                                       bool keep_none) {
  const RawEntry* v = raw::find_set(entry, "client-fingerprint");
  if (!v) return normalize_fingerprint(global_fingerprint);
  if (!v->is_string()) return invalid_document(fmt::format("{}: client-fingerprint must be a string", label));
  const std::string_view t = raw::trim(v->get_ref<const std::string&>());
  if (t.empty()) return normalize_fingerprint(global_fingerprint);
  if (raw::iequals_ascii(t, "none")) return keep_none ? OptionalText("none") : OptionalText();
  return OptionalText(raw::ascii_lower(t));
}

bool is_builtin_plugin(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 9> kBuiltin = {
      "obfs",   "simple-obfs", "v2ray-plugin", "gost-plugin",   "shadow-tls",
      "restls", "jls",         "kcptun",       "ech-tls-tunnel"};
  return std::find(kBuiltin.begin(), kBuiltin.end(), name) != kBuiltin.end();
}

bool has_external_plugin(const RawEntry& entry) {
  if (raw::str_at(entry, "type") != std::optional<std::string_view>("ss")) return false;
  const auto plugin = raw::str_at(entry, "plugin");
  return plugin && !plugin->empty() && !is_builtin_plugin(*plugin);
}

std::optional<AdapterType> probe_entry_kind(const RawEntry& entry) {
  const auto type = raw::str_at(entry, "type");
  if (type && raw::iequals_ascii(raw::trim(*type), "trusttunnel")) return AdapterType::TrustTunnel;
  return std::nullopt;
}

ParseResult parse_proxy(const RawEntry& entry, const koru_common::TcpDialerPtr& dialer, bool ipv6,
                        const OptionalText& global_fingerprint, const koru_common::ResolverSlotPtr& dns_slot,
                        bool allow_external_plugin) {
  const auto name_text = raw::str_at(entry, "name");
  if (!name_text) return invalid_document(std::string("missing proxy name"));
  const auto type_text = raw::str_at(entry, "type");
  if (!type_text) return invalid_document(std::string("missing proxy type"));
  const std::string name(*name_text);
  const std::string type(*type_text);
  const koru_common::TcpDialerPtr entry_dialer = dialer ? dialer : koru_common::make_plain_tcp_dialer();

  if (!allow_external_plugin && has_external_plugin(entry)) {
    return invalid_document(external_plugin_refusal(name, *raw::str_at(entry, "plugin")));
  }

  if (type == "dns" || type == "rematch") {
    if (auto plain = require_plain_dialer(name, type, *entry_dialer); !plain)
      return fail(std::move(plain.error()));
    koru_common::Result<OutboundSpec, ConfigError> spec = invalid_document(std::string());
    if (type == "dns") {
      auto node = build_dns_node(name, entry, dns_slot);
      if (!node) return fail(std::move(node.error()));
      spec = OutboundSpec(std::move(*node));
    } else {
      auto node = build_rematch_node(name, entry);
      if (!node) return fail(std::move(node.error()));
      spec = OutboundSpec(std::move(*node));
    }
    auto built = build_outbound(type, name, *spec, nullptr);
    if (!built) return fail(std::move(built.error()));
    return wrap_dial_options(std::move(*built), DialOptions{});
  }

  auto dial_options = read_dial_options(name, entry);
  if (!dial_options) return fail(std::move(dial_options.error()));
  DialOptions& dial = *dial_options;

  if (type == "ss") {
    return build_protocol(type, name, entry, dial, entry_dialer, entry_dialer,
                          [&] { return parse_ss(name, entry, *entry_dialer, global_fingerprint); });
  }
  if (type == "trojan") {
    return build_protocol(type, name, entry, dial, entry_dialer, entry_dialer,
                          [&] { return parse_trojan(name, entry); });
  }
  if (type == "http") {
    return build_protocol(type, name, entry, dial, entry_dialer, entry_dialer,
                          [&] { return parse_http(name, entry); });
  }
  if (type == "socks5") {
    return build_protocol(type, name, entry, dial, entry_dialer, entry_dialer,
                          [&] { return parse_socks5(name, entry); });
  }
  if (type == "vless") {
    return build_protocol(type, name, entry, dial, entry_dialer, entry_dialer,
                          [&] { return parse_vless(name, entry, global_fingerprint); });
  }
  if (type == "vmess") {
    return build_protocol(type, name, entry, dial, entry_dialer, entry_dialer,
                          [&] { return parse_vmess(name, entry, global_fingerprint); });
  }
  if (type == "snell") {
    return build_protocol(type, name, entry, dial, entry_dialer, entry_dialer,
                          [&] { return parse_snell(name, entry); });
  }
  if (type == "hysteria2") {
    return build_protocol(type, name, entry, dial, entry_dialer, entry_dialer,
                          [&] { return parse_hysteria2(name, entry, *entry_dialer); });
  }
  if (type == "anytls") {
    // The AnyTLS outbound dials on its own unless the entry is chained.
    koru_common::TcpDialerPtr chain = entry_dialer->is_chained() ? entry_dialer : nullptr;
    return build_protocol(type, name, entry, dial, entry_dialer, chain,
                          [&] { return parse_anytls(name, entry, global_fingerprint); });
  }
  if (type == "direct") {
    if (auto plain = require_plain_dialer(name, type, *entry_dialer); !plain)
      return fail(std::move(plain.error()));
    auto node = build_direct_node(name, entry, ipv6, nullptr);
    if (!node) return fail(std::move(node.error()));
    auto built = build_outbound(type, name, OutboundSpec(std::move(*node)), nullptr);
    if (!built) return fail(std::move(built.error()));
    return wrap_dial_options(std::move(*built), std::move(dial));
  }
  if (type == "wireguard" || type == "WireGuard")
    return not_in_build(fmt::format(fmt::runtime(kNotCompiled), "wireguard"));
  if (type == "trusttunnel") return not_in_build(fmt::format(fmt::runtime(kNotCompiled), "trusttunnel"));
  if (raw::iequals_ascii(raw::trim(type), "trusttunnel")) {
    return invalid_document(fmt::format(
        "proxy type {} must be spelled exactly \"trusttunnel\" — lowercase, with no surrounding whitespace",
        raw::quoted(type)));
  }
  return invalid_document(fmt::format("unsupported proxy type: {}", type));
}

ParseResult parse_entry(const RawEntry& entry, bool ipv6, const SharedResolver& direct_resolver,
                        const OptionalText& global_fingerprint, const koru_common::ResolverSlotPtr& dns_slot,
                        bool allow_external_plugin) {
  if (direct_resolver && raw::str_at(entry, "type") == std::optional<std::string_view>("direct")) {
    const auto name = raw::str_at(entry, "name");
    if (!name) return invalid_document(std::string("missing proxy name"));
    auto node = build_direct_node(*name, entry, ipv6, direct_resolver);
    if (!node) return fail(std::move(node.error()));
    auto dial = read_dial_options(*name, entry);
    if (!dial) return fail(std::move(dial.error()));
    auto built = build_outbound("direct", *name, OutboundSpec(std::move(*node)), nullptr);
    if (!built) return fail(std::move(built.error()));
    return wrap_dial_options(std::move(*built), std::move(*dial));
  }
  return parse_proxy(entry, koru_common::make_plain_tcp_dialer(), ipv6, global_fingerprint, dns_slot,
                     allow_external_plugin);
}

ParseResult parse_provider_entry(const RawEntry& entry, bool ipv6, bool allow_external_plugin,
                                 const koru_common::TcpDialerPtr& dialer,
                                 const OptionalText& global_fingerprint,
                                 const koru_common::ResolverSlotPtr& dns_slot) {
  if (!allow_external_plugin && has_external_plugin(entry)) {
    return invalid_document(fmt::format(
        "ss[{}]: external SIP003 plugin '{}' is not allowed on provider-sourced nodes — it spawns a local "
        "executable selected by remote content; set the provider's `allow-external-plugin: true` to opt in",
        entry_name_or_unknown(entry), *raw::str_at(entry, "plugin")));
  }
  return parse_proxy(entry, dialer, ipv6, global_fingerprint, dns_slot, allow_external_plugin);
}

void default_ignored_key_report(std::string_view section, std::span<const std::string> keys) {
  if (keys.empty()) return;
  std::vector<std::string> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  koru_common::log::warn("koru_config::validation",
                         fmt::format("unknown keys in {}: {} (not recognized; check spelling)", section,
                                     fmt::join(sorted, ", ")));
}

void set_ignored_key_reporter(IgnoredKeyReporter reporter) noexcept {
  g_reporter.store(reporter ? reporter : &default_ignored_key_report);
}

void check_known_keys(const RawEntry& entry, const OptionalText& provider) {
  const auto name = raw::str_at(entry, "name");
  const auto type = raw::str_at(entry, "type");
  if (!name || !type) return;
  const auto& table = accepted_keys();
  const auto row = table.find(*type);
  if (row == table.end()) return;
  std::vector<std::string> unknown;
  for (const auto& [key, value] : entry.items()) {
    (void)value;
    if (std::find(kCommonKeys.begin(), kCommonKeys.end(), key) != kCommonKeys.end()) continue;
    if (std::find(row->second.begin(), row->second.end(), key) != row->second.end()) continue;
    unknown.push_back(key);
  }
  if (unknown.empty()) return;
  const std::string label = provider ? fmt::format("proxy '{}' (from provider '{}')", *name, *provider)
                                     : fmt::format("proxy '{}'", *name);
  g_reporter.load()(label, unknown);
}

}  // namespace koru_config::proxy_parser
