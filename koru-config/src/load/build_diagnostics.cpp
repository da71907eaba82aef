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

bool json_front_disabled(const std::optional<yaml_tree::Json>& block) {
  if (!block || !block->is_object()) return false;
  const auto it = block->find("enable");
  return it != block->end() && it->is_boolean() && !it->get<bool>();
}

const yaml_tree::Json* entry_value(const RawProxy& entry, const char* key) {
  const auto it = entry.find(key);
  return it == entry.end() ? nullptr : &it->second;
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

ListenerClass classify_listener_type(std::string_view type) {
  const std::string t = ascii_lowercase(type);
  if (t == "mixed" || t == "http" || t == "socks" || t == "socks5") return ListenerClass::Socket;
  if (t == "redir" || t == "tproxy") return ListenerClass::Redirect;
  if (t == "shadowsocks" || t == "ss") return ListenerClass::Shadowsocks;
  if (t == "wireguard") return ListenerClass::Wireguard;
  if (t == "anytls") return ListenerClass::Anytls;
  if (t == "tun") return ListenerClass::Tun;
  return ListenerClass::Other;
}

void report_listener_entry(const RawListener& l, bool has_sniffer_block) {
  if (!log::enabled(log::Level::Warn)) return;
  const ListenerClass kind = classify_listener_type(l.type);
  const std::string lowered = ascii_lowercase(l.type);
  const bool redirect = kind == ListenerClass::Redirect;
  const bool tproxy = lowered == "tproxy";
  const std::string_view name = l.name;
  constexpr std::string_view kSuppress = "; remove it to suppress this warning";

  // Checks made while the entry's inbound is built.
  if (redirect && has_sniffer_block && l.tproxy_sni)
    listener_warn(name,
                  ": `tproxy-sni` is ignored — the `sniffer:` block takes precedence (deprecated alias)");
  if (tproxy && !l.transparent)
    listener_warn(
        name,
        ": `type: tproxy` is real TPROXY — koru defaults to REDIRECT for backward compatibility; set "
        "`transparent: true` for TPROXY semantics (requires `firewall: false`)");
  if (kind == ListenerClass::Wireguard && l.udp_timeout && l.udp == false)
    listener_warn(name, fmt::format(".udp-timeout: has no effect unless `udp: true` is set{}", kSuppress));

  // Common checks.
  if (l.firewall && !redirect)
    listener_warn(name, fmt::format(".firewall: only meaningful on `type: tproxy`, ignored{}", kSuppress));
  if (l.tproxy_sni && !redirect)
    listener_warn(name, fmt::format(".tproxy-sni: only meaningful on `type: tproxy`, ignored{}", kSuppress));
  if (tproxy && l.udp_timeout && l.udp != true)
    listener_warn(name, fmt::format(".udp-timeout: has no effect unless `udp: true` is set{}", kSuppress));
  if (l.udp_timeout && !redirect && kind != ListenerClass::Wireguard)
    listener_warn(name, fmt::format(".udp-timeout: only meaningful on `type: tproxy`/`wireguard`, ignored{}",
                                    kSuppress));
  if (l.udp && kind == ListenerClass::Socket)
    listener_warn(name,
                  fmt::format(".udp: only meaningful on `type: tproxy`/`shadowsocks`/`wireguard`, ignored{}",
                              kSuppress));
  if (l.private_key && kind != ListenerClass::Wireguard && kind != ListenerClass::Anytls)
    listener_warn(name, fmt::format(".private-key: only meaningful on `type: wireguard`/`anytls`, ignored{}",
                                    kSuppress));
  if (l.enable && kind != ListenerClass::Anytls)
    listener_warn(name, fmt::format(".enable: only meaningful on `type: anytls`, ignored{}", kSuppress));
  if (l.transparent && !redirect)
    listener_warn(name, fmt::format(".transparent: only meaningful on `type: tproxy`, ignored{}", kSuppress));

  // AnyTLS entries.
  if (kind == ListenerClass::Anytls) {
    const std::array<std::pair<std::string_view, const std::optional<yaml_tree::Json>*>, 3> fronts{
        {{"shadow-tls", &l.shadow_tls}, {"res-tls", &l.res_tls}, {"jls-config", &l.jls_config}}};
    for (const auto& [key, block] : fronts)
      if (json_front_disabled(*block))
        listener_warn(name, fmt::format(".{}: `enable: false` selects no front layer — ignored", key));
    if (!l.certificate && l.allow_insecure == true)
      listener_warn(
          name,
          ": `allow-insecure: true` — the AnyTLS listener accepts PLAINTEXT connections; credentials are "
          "visible to any on-path observer. Use only on a trusted network or behind a tunnel");
    if (l.enable == true)
      listener_warn(name, ".enable: `true` is redundant — the entry's presence already enables the listener");
    if (l.udp == true)
      listener_warn(name, ".udp: `true` is redundant — AnyTLS inbound always supports UoT v2");
    if (!l.users || l.users->empty())
      listener_warn(
          name,
          ".users: empty/absent — the AnyTLS listener will REJECT every authentication (reject-all); add "
          "at least one user to admit clients");
    const std::array<std::pair<std::string_view, bool>, 5> unsupported{
        {{"kcp-tun", l.kcp_tun.has_value()},
         {"mux-option", l.mux_option.has_value()},
         {"cipher", l.cipher.has_value()},
         {"password", l.password.has_value()},
         {"simple-obfs", l.simple_obfs.has_value()}}};
    for (const auto& [key, present] : unsupported)
      if (present)
        listener_warn(
            name, fmt::format(".{0}: `{0}` is not supported on `type: anytls`, ignored{1}", key, kSuppress));
  }

  // "routing-mark".
  if (l.routing_mark) {
    if (redirect || kind == ListenerClass::Wireguard) {
      const std::string_view shown =
          lowered == "redir" ? std::string_view("redir") : std::string_view(l.type);
      listener_warn(name,
                    fmt::format(".routing-mark: has no effect on `type: {}` — only socket listeners with a "
                                "client-facing bind honour it (mixed/socks5/http/shadowsocks); ignored",
                                shown));
    } else if (*l.routing_mark != 0) {
      listener_warn(
          name, fmt::format(".routing-mark: SO_MARK is Linux-only — ignored on this platform{}", kSuppress));
    }
  }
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

void warn_rematch_sub_rule_unknown(std::string_view name, std::string_view target_sub_rule) {
  warn(
      kTarget,
      "rematch '{}': target-sub-rule '{}' is not a declared sub-rules block — flows selecting it fall back to the "
      "main rules",
      name, target_sub_rule);
}

void report_rematch_targets(std::span<const RawProxy> proxies, const SubRules* sub_rules) {
  for (const RawProxy& entry : proxies) {
    const yaml_tree::Json* type = entry_value(entry, "type");
    if (!type || !type->is_string() || type->get_ref<const std::string&>() != "rematch") continue;
    const yaml_tree::Json* target = entry_value(entry, "target-sub-rule");
    if (!target || !target->is_string()) continue;
    const std::string& target_text = target->get_ref<const std::string&>();
    if (target_text.empty() || (sub_rules && sub_rules->contains(target_text))) continue;
    const yaml_tree::Json* name = entry_value(entry, "name");
    const std::string_view shown =
        name && name->is_string() ? std::string_view(name->get_ref<const std::string&>()) : "<unnamed>";
    warn_rematch_sub_rule_unknown(shown, target_text);
  }
}

void warn_geodata_match_target_unknown(std::string_view target) {
  warn(
      kTarget,
      "geodata download: MATCH target '{}' is not a known proxy or group; falling back to the first named proxy",
      target);
}

void warn_geodata_runtime_failed(std::string_view error) {
  warn(kTarget, "geodata: building the download runtime failed: {}", error);
}

void info_geodata_auto_updated(std::string_view path, std::uint64_t bytes) {
  if (!log::enabled(log::Level::Info)) return;
  log::info(kGeodataTarget, fmt::format("auto-update: {} updated ({} bytes)", path, bytes));
}

void warn_provider_fetch_failed_using_cache(std::string_view provider, std::string_view error) {
  KORU_LOG(Warn, kProviderTarget, "HTTP provider fetch failed, trying cache",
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

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace koru_config::build_diagnostics
