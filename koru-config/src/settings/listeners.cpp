// The listener build: the top-level port shorthands, then each "listeners"
// entry with its kind's settings (listener_kinds.hpp), listen address, route
// and mark, registered in the listener table. Keys of other kinds warn here.

#include <koru_config/listeners.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <koru_common/base64.hpp>
#include <koru_common/net.hpp>
#include <koru_common/unicode_text.hpp>
#include "load/ignored_keys.hpp"
#include "settings/lan_acl.hpp"
#include "settings/listener_kinds.hpp"
#include "settings/listener_table.hpp"
#include "settings/listeners_build.hpp"
#include "settings/tun_build.hpp"
#include "config_fail.hpp"

namespace koru_config {

using koru_common::fail;
using koru_common::unicode_text::ascii_lowercase;
using yaml_tree::Json;
using Error = ConfigError;

namespace {

using listener_kinds::anytls_settings;
using listener_kinds::bare_ip;
using listener_kinds::check_tun_entry;
using listener_kinds::kSuppress;
using listener_kinds::non_empty;
using listener_kinds::redirect_settings;
using listener_kinds::shadowsocks_settings;
using listener_kinds::warn;
using listener_kinds::warn_keys_set;
using listener_kinds::wireguard_settings;

// Decimal digits only, at most 65535.
std::optional<std::uint16_t> parse_port_digits(std::string_view s) {
  if (s.size() > 5 || s.starts_with('+')) return std::nullopt;
  const auto v = koru_common::unicode_text::parse_ascii_decimal(s, 65535);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

// "a.b.c.d:port" or "[v6]:port".
std::optional<std::pair<asio::ip::address, std::uint16_t>> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const auto ip = koru_common::net::parse_ip_literal(text.substr(1, close - 1));
    const auto port = parse_port_digits(text.substr(close + 2));
    if (!ip || !ip->is_v6() || !port) return std::nullopt;
    return std::pair{*ip, *port};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  if (host.empty() || host.front() == '[') return std::nullopt;
  const auto ip = koru_common::net::parse_ip_literal(host);
  const auto port = parse_port_digits(text.substr(colon + 1));
  if (!ip || !ip->is_v4() || !port) return std::nullopt;
  return std::pair{*ip, *port};
}

bool entry_has_sub_rule(const RawConfig& config, const std::string& rule) {
  return config.sub_rules && !config.sub_rules->empty() && config.sub_rules->contains(rule);
}

koru_common::Result<std::optional<ListenerSpecialRoute>, ConfigError> special_route_of(
    const RawConfig& config, const RawListener& e) {
  if (non_empty(e.rule) && !entry_has_sub_rule(config, *e.rule))
    return invalid_document(
        fmt::format("listeners[{}].rule: '{}' references undefined sub-rules block", e.name, *e.rule));
  return ListenerSpecialRoute::make(e.proxy, e.rule);
}

// ---- Keys that do not belong to an entry's type -----------------------------

enum class Kind { Mixed, Http, Socks, Redirect, Shadowsocks, WireGuard, AnyTls };

void report_foreign_keys(const RawListener& e, Kind kind, bool tproxy) {
  const std::string& n = e.name;
  const bool redirect = kind == Kind::Redirect;
  const bool socket = kind == Kind::Mixed || kind == Kind::Http || kind == Kind::Socks;
  if (kind != Kind::WireGuard) {
    ignored_keys::report_section_extras(fmt::format("listener '{}'", n), e.extra);
    if (e.simple_obfs)
      ignored_keys::report_section_extras(fmt::format("listener '{}' simple-obfs", n), e.simple_obfs->extra);
  }
  if (!redirect)
    warn_keys_set(n, {{"firewall", e.firewall.has_value()}, {"tproxy-sni", e.tproxy_sni.has_value()}},
                  "only meaningful on `type: tproxy`");
  if (e.udp_timeout) {
    if (socket || kind == Kind::Shadowsocks || kind == Kind::AnyTls)
      warn(fmt::format("listeners[{}].udp-timeout: only meaningful on `type: tproxy`/`wireguard`, ignored{}",
                       n, kSuppress));
    else if (tproxy && e.udp != true)
      warn(fmt::format("listeners[{}].udp-timeout: has no effect unless `udp: true` is set{}", n, kSuppress));
  }
  if (e.udp && socket)
    warn(fmt::format(
        "listeners[{}].udp: only meaningful on `type: tproxy`/`shadowsocks`/`wireguard`, ignored{}", n,
        kSuppress));
  if (e.private_key && kind != Kind::WireGuard && kind != Kind::AnyTls)
    warn(fmt::format("listeners[{}].private-key: only meaningful on `type: wireguard`/`anytls`, ignored{}", n,
                     kSuppress));
  if (kind != Kind::WireGuard)
    warn_keys_set(n, {{"mtu", e.mtu.has_value()}, {"peers", e.peers.has_value()}},
                  "only meaningful on `type: wireguard`/`tun`");
  if (kind != Kind::AnyTls)
    warn_keys_set(n,
                  {{"users", e.users.has_value()},
                   {"certificate", e.certificate.has_value()},
                   {"client-auth-type", e.client_auth_type.has_value()},
                   {"client-auth-cert", e.client_auth_cert.has_value()},
                   {"ech-key", e.ech_key.has_value()},
                   {"allow-insecure", e.allow_insecure.has_value()},
                   {"padding-scheme", e.padding_scheme.has_value()},
                   {"enable", e.enable.has_value()}},
                  "only meaningful on `type: anytls`");
  warn_keys_set(n,
                {{"device", e.device.has_value()},
                 {"stack", e.stack.has_value()},
                 {"dns-hijack", e.dns_hijack.has_value()},
                 {"auto-route", e.auto_route.has_value()},
                 {"outbound-interface", e.outbound_interface.has_value()},
                 {"inet4-address", e.inet4_address.has_value()},
                 {"inet6-address", e.inet6_address.has_value()},
                 {"dns-mode", e.dns_mode.has_value()},
                 {"strict-route", e.strict_route.has_value()},
                 {"auto-detect-interface", e.auto_detect_interface.has_value()},
                 {"auto-redirect", e.auto_redirect.has_value()},
                 {"endpoint-independent-nat", e.endpoint_independent_nat.has_value()},
                 {"mtu-v6", e.mtu_v6.has_value()},
                 {"route-address", e.route_address.has_value()},
                 {"route-exclude-address", e.route_exclude_address.has_value()},
                 {"include-uid", e.include_uid.has_value()},
                 {"exclude-uid", e.exclude_uid.has_value()},
                 {"gso", e.gso.has_value()},
                 {"file-descriptor", e.file_descriptor.has_value()}},
                "only meaningful on `type: tun`");
  if (!redirect)
    warn_keys_set(n, {{"transparent", e.transparent.has_value()}}, "only meaningful on `type: tproxy`");
}

using Table = listener_table::ListenerTable<ListenerKind, ListenerSpecialRoute>;

koru_common::Result<void, ConfigError> register_entry(Table& table, std::string_view name, ListenerKind kind,
                                                      std::string_view listen, std::uint16_t port,
                                                      std::uint64_t limit,
                                                      std::optional<ListenerSpecialRoute> route,
                                                      std::optional<std::uint32_t> mark,
                                                      std::span<const std::uint16_t> more_ports = {}) {
  auto registered = listener_table::register_listener(table, name, std::move(kind), listen, port, limit,
                                                      std::move(route), mark, more_ports);
  if (!registered) return invalid_document(std::move(registered.error().text));
  return {};
}

// ---- One tun entry ----------------------------------------------------------

koru_common::Result<void, ConfigError> build_tun_entry(Table& table, const RawConfig& config,
                                                       const RawListener& e, std::uint64_t global_limit,
                                                       std::optional<std::string>& first_tun) {
  const std::string& n = e.name;
  if (auto checked = check_tun_entry(config, e, first_tun); !checked) return fail(std::move(checked.error()));
  auto route = special_route_of(config, e);
  if (!route) return fail(std::move(route.error()));
  const std::optional<std::string> fake_ip_range = config.dns ? config.dns->fake_ip_range : std::nullopt;
  auto settings = build_tun_listener(e, global_limit, fake_ip_range);
  if (!settings) return fail(std::move(settings.error()));
  first_tun = n;
  return register_entry(table, n, std::move(*settings), "", 0, e.max_connections.value_or(global_limit),
                        std::move(*route), std::nullopt);
}

// ---- One entry of any other type --------------------------------------------

koru_common::Result<void, ConfigError> build_entry(Table& table, const RawConfig& config,
                                                   const RawListener& e, std::string_view bind_address,
                                                   bool sni_default, std::uint64_t global_limit) {
  const std::string& n = e.name;
  const std::string type = ascii_lowercase(e.type);
  const bool has_sniffer = config.sniffer.has_value();
  Kind kind;
  ListenerKind settings;
  if (type == "mixed") {
    kind = Kind::Mixed;
    settings = MixedListener{};
  } else if (type == "http") {
    kind = Kind::Http;
    settings = HttpListener{};
  } else if (type == "socks" || type == "socks5") {
    kind = Kind::Socks;
    settings = SocksListener{};
  } else if (type == "redir" || type == "tproxy") {
    kind = Kind::Redirect;
    auto redirect = redirect_settings(e, type == "tproxy", has_sniffer, sni_default);
    if (!redirect) return fail(std::move(redirect.error()));
    settings = std::move(*redirect);
  } else if (type == "wireguard") {
    kind = Kind::WireGuard;
    auto wg = wireguard_settings(e);
    if (!wg) return fail(std::move(wg.error()));
    settings = std::move(*wg);
  } else if (type == "shadowsocks" || type == "ss") {
    kind = Kind::Shadowsocks;
  } else if (type == "anytls") {
    kind = Kind::AnyTls;
  } else {
    return invalid_document(
        fmt::format("unknown listener type '{}'; expected mixed, http, socks, socks5, tproxy, redir, "
                    "shadowsocks, wireguard, "
                    "anytls, or tun",
                    type));
  }
  const bool tproxy = type == "tproxy";
  report_foreign_keys(e, kind, tproxy);

  std::string listen;
  if (e.listen)
    listen = *e.listen;
  else if (kind == Kind::WireGuard)
    listen = "0.0.0.0";
  else if (tproxy)
    listen = "127.0.0.1";
  else
    listen = std::string(bind_address);

  std::string host;
  std::uint16_t port = 0;
  std::vector<std::uint16_t> more_ports;
  if (kind == Kind::Shadowsocks) {
    auto ss = shadowsocks_settings(e);
    if (!ss) return fail(std::move(ss.error()));
    settings = std::move(*ss);
  }
  if (kind == Kind::AnyTls) {
    auto anytls = anytls_settings(e, bind_address);
    if (!anytls) return fail(std::move(anytls.error()));
    host = anytls->settings.listen_addresses.front().first;
    port = anytls->settings.listen_addresses.front().second;
    more_ports = std::move(anytls->more_ports);
    settings = std::move(anytls->settings);
  } else {
    auto address = parse_listen_address(listen, e.port);
    if (!address) return fail(std::move(address.error()));
    host = std::move(address->first);
    port = address->second;
    if (const auto* redirect = std::get_if<RedirectSettings>(&settings); redirect && redirect->udp) {
      const auto ip = bare_ip(host);
      if (!ip || !ip->is_v4())
        return invalid_document(
            fmt::format("listeners[{}]: `udp: true` is IPv4-only in this release — bind an IPv4 address "
                        "(`{}` resolves to "
                        "IPv6/dual-stack)",
                        n, host));
    }
  }

  auto route = special_route_of(config, e);
  if (!route) return fail(std::move(route.error()));

  std::optional<std::uint32_t> mark;
  if (e.routing_mark) {
    if (kind == Kind::WireGuard || kind == Kind::Redirect) {
      warn(
          fmt::format("listeners[{}].routing-mark: has no effect on `type: {}` — only socket listeners with "
                      "a client-facing bind "
                      "honour it (mixed/socks5/http/shadowsocks); ignored",
                      n, type == "redir" ? std::string_view("redir") : std::string_view(e.type)));
    } else if (*e.routing_mark != 0) {
      warn(fmt::format("listeners[{}].routing-mark: SO_MARK is Linux-only — ignored on this platform{}", n,
                       kSuppress));
      mark = e.routing_mark;
    }
  }
  return register_entry(table, n, std::move(settings), host, port, e.max_connections.value_or(global_limit),
                        std::move(*route), mark, more_ports);
}

}  // namespace

std::optional<ListenerSpecialRoute> ListenerSpecialRoute::make(const std::optional<std::string>& proxy,
                                                               const std::optional<std::string>& rule) {
  ListenerSpecialRoute out;
  if (non_empty(proxy)) out.proxy = proxy;
  if (non_empty(rule)) out.rule = rule;
  if (!out.proxy && !out.rule) return std::nullopt;
  return out;
}

koru_common::Result<std::pair<std::string, std::uint16_t>, ConfigError> parse_listen_address(
    std::string_view text, std::optional<std::uint16_t> port) {
  std::uint16_t p = port.value_or(0);
  if (bare_ip(text)) return std::pair{std::string(text), p};
  const auto address = parse_socket_address(text);
  if (!address)
    return invalid_document(fmt::format(
        "invalid bind address '{}': expected an IP literal or host:port (e.g. 127.0.0.1:0)", text));
  const std::uint16_t q = address->second;
  if (q != 0) {
    if (p != 0 && p != q)
      return invalid_document(fmt::format("listen '{}' port {} conflicts with port {}", text, q, p));
    p = q;
  }
  return std::pair{address->first.to_string(), p};
}

koru_common::Result<WireGuardKey, ConfigError> decode_wireguard_key(std::string_view path,
                                                                    const std::optional<std::string>& key) {
  if (!key) return invalid_document(fmt::format("{}: missing base64 key", path));
  if (key->empty()) return invalid_document(fmt::format("{}: must not be empty", path));
  auto bytes = koru_common::base64::decode_standard(*key);
  if (!bytes) return invalid_document(fmt::format("{}: must be base64", path));
  if (bytes->size() != 32) return invalid_document(fmt::format("{}: must decode to exactly 32 bytes", path));
  WireGuardKey out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

koru_common::Result<bool, ConfigError> front_layer_enabled(std::string_view name, std::string_view key,
                                                           const std::optional<Json>& value) {
  if (!value || value->is_null()) return false;
  if (!value->is_object())
    return invalid_document(fmt::format("listeners[{}].{}: must be a mapping", name, key));
  const auto enable = value->find("enable");
  if (enable == value->end()) {
    warn(fmt::format("listeners[{}].{}: present but `enable` unset — ignored (no front layer is selected)",
                     name, key));
    return false;
  }
  if (!enable->is_boolean())
    return invalid_document(fmt::format("listeners[{}].{}.enable: must be a boolean", name, key));
  if (enable->get<bool>()) return true;
  warn(fmt::format("listeners[{}].{}: `enable: false` selects no front layer — ignored", name, key));
  return false;
}

koru_common::Result<std::vector<ListenerConfig>, ConfigError> build_listeners(const RawConfig& config,
                                                                              std::string_view bind_address,
                                                                              bool sni_default) {
  const std::uint64_t global_limit = config.max_connections.value_or(256);
  if (auto over = listener_table::check_max_connections(global_limit))
    return invalid_document(std::move(over->text));
  const bool sni = sni_default && !config.sniffer.has_value();

  Table table;
  const auto shorthand = [&](const std::optional<std::uint16_t>& port, std::string_view name,
                             ListenerKind kind,
                             std::string_view listen) -> koru_common::Result<void, ConfigError> {
    if (!port || *port == 0) return {};
    return register_entry(table, name, std::move(kind), listen, *port, global_limit, std::nullopt,
                          std::nullopt);
  };
  if (auto r = shorthand(config.mixed_port, "mixed", MixedListener{}, bind_address); !r)
    return fail(std::move(r.error()));
  if (auto r = shorthand(config.socks_port, "socks", SocksListener{}, bind_address); !r)
    return fail(std::move(r.error()));
  if (auto r = shorthand(config.port, "http", HttpListener{}, bind_address); !r)
    return fail(std::move(r.error()));
  if (config.firewall)
    warn(
        "firewall: only meaningful under a `listeners:` tproxy entry; the top-level key is ignored — the "
        "`tproxy-port` shorthand always stays managed; `redir-port` never installs rules");
  if (config.udp)
    warn("udp: only meaningful under a `listeners:` entry (`tproxy`/`ss`); the top-level key is ignored");
  if (config.udp_timeout)
    warn("udp-timeout: only meaningful under a `listeners:`/`tun:` entry; the top-level key is ignored");
  RedirectSettings redir;
  redir.sni = sni;
  if (auto r = shorthand(config.redir_port, "redir", redir, bind_address); !r)
    return fail(std::move(r.error()));
  RedirectSettings tproxy = redir;
  tproxy.firewall = true;
  if (auto r = shorthand(config.tproxy_port, "tproxy", tproxy, "127.0.0.1"); !r)
    return fail(std::move(r.error()));

  if (config.listeners) {
    std::optional<std::string> first_tun;
    for (const RawListener& e : *config.listeners) {
      if (auto lan = check_listener_lan_keys(e); !lan) return fail(std::move(lan.error()));
      koru_common::Result<void, ConfigError> built =
          ascii_lowercase(e.type) == "tun"
              ? build_tun_entry(table, config, e, global_limit, first_tun)
              : build_entry(table, config, e, bind_address, sni_default, global_limit);
      if (!built) return fail(std::move(built.error()));
    }
  }
  return std::move(table.entries);
}

koru_common::Result<void, ConfigError> refuse_unserved_listeners(const RawConfig& config) {
  const auto refuse = [](std::string_view name, std::string_view type) {
    return not_in_build(fmt::format("listener '{}': type '{}' is not compiled into this build", name, type));
  };
  if (config.redir_port.value_or(0) != 0) return refuse("redir", "redir");
  if (config.tproxy_port.value_or(0) != 0) return refuse("tproxy", "tproxy");
  if (!config.listeners) return {};
  for (const RawListener& e : *config.listeners) {
    const std::string type = ascii_lowercase(e.type);
    if (type != "mixed" && type != "http" && type != "socks" && type != "socks5") return refuse(e.name, type);
  }
  return {};
}

}  // namespace koru_config
