#include <koru_config/tun_settings.hpp>

#include <array>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>
#include "load/build_diagnostics.hpp"
#include "document/value_text.hpp"
#include "settings/listener_table.hpp"
#include "settings/ip_net.hpp"
#include "settings/tun_build.hpp"
#include "config_fail.hpp"

namespace koru_config {

using koru_common::fail;
using koru_common::inbound_access::IpNet;
using koru_common::unicode_text::ascii_lowercase;
using value_text::json_debug_form;
using yaml_tree::Json;

namespace {

constexpr std::string_view kHijackTargets = "(0.0.0.0:53, any:53, *:53, [::]:53)";

void warn(const std::string& message) {
  if (koru_common::log::enabled(koru_common::log::Level::Warn))
    koru_common::log::warn(build_diagnostics::kTarget, message);
}

bool is_hijack_target(std::string_view entry) {
  return entry == "0.0.0.0:53" || entry == "any:53" || entry == "*:53" || entry == "[::]:53";
}

// The dns-hijack flag of a list; `prefix` names the setting in the warning.
bool resolve_dns_hijack(const std::optional<std::vector<std::string>>& list, std::string_view prefix) {
  if (!list) return true;
  bool on = false;
  for (const std::string& entry : *list) {
    if (is_hijack_target(entry)) {
      on = true;
      continue;
    }
    warn(fmt::format(
        "{}: entry '{}' is not a wildcard UDP :53 target {}; koru hijacks UDP/53 only — entry ignored",
        prefix, entry, kHijackTargets));
  }
  return on;
}

// The stack word of a value, lower-cased; none for a value that is no text.
std::optional<std::string> stack_word(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return ascii_lowercase(value.get_ref<const std::string&>());
}

bool is_known_stack(std::string_view w) {
  return w == "lwip" || w == "system" || w == "mixed" || w == "gvisor" || w == "mips";
}

TunStack stack_of_word(std::string_view w) {
  return w == "system" || w == "mixed" ? TunStack::System : TunStack::Lwip;
}

bool absent_or_empty_text(const std::optional<Json>& value) {
  return !value || (value->is_string() && value->get_ref<const std::string&>().empty());
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

koru_common::Result<std::optional<IpNet>, ConfigError> parse_cidr_setting(
    std::string_view key, const std::optional<std::string>& text, bool v4) {
  if (!text) return std::optional<IpNet>{};
  auto net = parse_ip_net(*text);
  if (!net || net->network.is_v4() != v4)
    return invalid_document(fmt::format("{}: invalid CIDR '{}': {}", key, *text,
                                        net ? "invalid IP address syntax" : net.error()));
  return std::optional<IpNet>(*net);
}

}  // namespace

std::string_view to_string(TunStack stack) noexcept { return stack == TunStack::System ? "system" : "lwip"; }

IpNet fake_ip_device_address(const std::optional<std::string>& fake_ip_range) {
  IpNet base{asio::ip::make_address_v4("198.18.0.1"), 16};
  if (fake_ip_range) {
    if (auto net = parse_ip_net(*fake_ip_range); net && net->network.is_v4() && net->prefix <= 29)
      base = *net;
  }
  const std::uint32_t addr = base.network.to_v4().to_uint();
  const std::uint32_t mask = base.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - base.prefix);
  return IpNet{asio::ip::address_v4((addr & mask) + 1), 30};
}

koru_common::Result<std::optional<std::string>, ConfigError> read_cidr_or_list(
    std::string_view key, std::string_view family, const std::optional<Json>& value) {
  using Out = std::optional<std::string>;
  if (!value) return Out{};
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    return text.empty() ? Out{} : Out(text);
  }
  if (value->is_array()) {
    if (value->empty()) return Out{};
    if (value->size() > 1)
      warn(fmt::format(
          "{}: {} entries given; koru assigns one {} address to the device — only the first is used", key,
          value->size(), family));
    const Json& first = value->front();
    if (!first.is_string())
      return invalid_document(fmt::format("{}: expected a CIDR string, got {}", key, json_debug_form(first)));
    const std::string& text = first.get_ref<const std::string&>();
    return text.empty() ? Out{} : Out(text);
  }
  if (value->is_null())
    return invalid_document(fmt::format(
        "{}: expected a CIDR string or a list of them, got a non-finite number (e.g. .nan, .inf)", key));
  return invalid_document(
      fmt::format("{}: expected a CIDR string or a list of them, got {}", key, json_debug_form(*value)));
}

koru_common::Result<std::pair<bool, bool>, ConfigError> resolve_auto_route(
    const std::optional<RawAutoRoute>& value, bool fallback, std::string_view key) {
  if (!value) return std::pair{fallback, true};
  if (value->is_bool()) return std::pair{value->as_bool(), true};
  const std::string& text = value->as_text();
  if (text == "fake-ip") return std::pair{true, false};
  if (text == "global") return std::pair{true, true};
  return invalid_document(
      fmt::format("{}: unknown value '{}' (expected true, false, fake-ip, or global)", key, text));
}

koru_common::Result<TunSettings, ConfigError> build_tun(const RawTun* tun,
                                                        const std::optional<std::uint64_t>& max_connections,
                                                        const std::optional<std::string>& fake_ip_range) {
  TunSettings out;
  out.max_connections = max_connections.value_or(256);
  if (auto over = listener_table::check_max_connections(out.max_connections))
    return invalid_document(std::move(over->text));
  out.inet4_address = fake_ip_device_address(fake_ip_range);
  if (!tun) return out;

  const std::array<std::pair<std::string_view, const std::optional<Json>*>, 9> unsupported{{
      {"strict-route", &tun->strict_route},
      {"auto-detect-interface", &tun->auto_detect_interface},
      {"auto-redirect", &tun->auto_redirect},
      {"endpoint-independent-nat", &tun->endpoint_independent_nat},
      {"mtu-v6", &tun->mtu_v6},
      {"route-address", &tun->route_address},
      {"route-exclude-address", &tun->route_exclude_address},
      {"include-uid", &tun->include_uid},
      {"exclude-uid", &tun->exclude_uid},
  }};
  for (const auto& [key, value] : unsupported)
    if (value->has_value())
      warn(fmt::format(
          "tun.{}: field is not supported in koru and will be ignored; remove it to suppress this warning",
          key));

  if (tun->mtu) {
    if (*tun->mtu < kMinTunMtu)
      return invalid_document(fmt::format(
          "tun.mtu: {} is below the minimum {} required by the userspace stack", *tun->mtu, kMinTunMtu));
    out.mtu = *tun->mtu;
  }

  auto inet4_text = read_cidr_or_list("tun.inet4-address", "IPv4", tun->inet4_address);
  if (!inet4_text) return fail(std::move(inet4_text.error()));
  auto inet4 = parse_cidr_setting("tun.inet4-address", *inet4_text, true);
  if (!inet4) return fail(std::move(inet4.error()));
  if (*inet4) out.inet4_address = **inet4;

  out.dns_hijack = resolve_dns_hijack(tun->dns_hijack, "tun.dns-hijack");

  if (tun->udp_timeout) {
    if (*tun->udp_timeout == 0)
      return invalid_document(std::string("tun.udp-timeout: must be at least 1 second"));
    if (*tun->udp_timeout > kTimeoutCeilingSecs)
      return invalid_document(fmt::format("tun.udp-timeout: {}s exceeds the {}s ceiling", *tun->udp_timeout,
                                          kTimeoutCeilingSecs));
    out.udp_timeout = std::chrono::seconds(*tun->udp_timeout);
  }

  auto route = resolve_auto_route(tun->auto_route, true, "tun.auto-route");
  if (!route) return fail(std::move(route.error()));
  std::tie(out.auto_route, out.route_all_traffic) = *route;
  const bool captures_all = out.auto_route && out.route_all_traffic;

  if (auto iface = non_empty(tun->outbound_interface)) {
    if (captures_all)
      out.outbound_interface = std::move(iface);
    else
      build_diagnostics::warn_tun_outbound_interface_ignored();
  }

  auto inet6_text = read_cidr_or_list("tun.inet6-address", "IPv6", tun->inet6_address);
  if (!inet6_text) return fail(std::move(inet6_text.error()));
  auto inet6 = parse_cidr_setting("tun.inet6-address", *inet6_text, false);
  if (!inet6) return fail(std::move(inet6.error()));
  if (*inet6) {
    if (captures_all)
      out.inet6_address = **inet6;
    else
      build_diagnostics::warn_tun_inet6_address_ignored();
  }

  out.enable = tun->enable;
  out.device = non_empty(tun->device);

  if (!absent_or_empty_text(tun->stack)) {
    const auto word = stack_word(*tun->stack);
    if (word && is_known_stack(*word)) {
      out.stack = stack_of_word(*word);
      build_diagnostics::warn_tun_stack_replaced(*word);
    } else {
      out.stack = TunStack::Lwip;
      warn(fmt::format("tun.stack: unknown value {}; using the userspace (lwip) stack",
                       tun->stack->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    }
  }
  return out;
}

koru_common::Result<TunSettings, ConfigError> build_tun_listener(
    const RawListener& entry, std::uint64_t default_max_connections,
    const std::optional<std::string>& fake_ip_range) {
  const std::string& name = entry.name;
  TunSettings out;
  if (entry.auto_detect_interface)
    warn(
        fmt::format("listeners[{}].auto-detect-interface: koru's loop-protection outbound-interface binding "
                    "is not governed by "
                    "this flag — ignored",
                    name));
  const std::array<std::pair<std::string_view, const std::optional<Json>*>, 11> unsupported{{
      {"dns-mode", &entry.dns_mode},
      {"strict-route", &entry.strict_route},
      {"auto-redirect", &entry.auto_redirect},
      {"endpoint-independent-nat", &entry.endpoint_independent_nat},
      {"mtu-v6", &entry.mtu_v6},
      {"route-address", &entry.route_address},
      {"route-exclude-address", &entry.route_exclude_address},
      {"include-uid", &entry.include_uid},
      {"exclude-uid", &entry.exclude_uid},
      {"gso", &entry.gso},
      {"file-descriptor", &entry.file_descriptor},
  }};
  for (const auto& [key, value] : unsupported)
    if (value->has_value())
      warn(
          fmt::format("listeners[{}].{}: field is not supported in koru and will be ignored; remove it to "
                      "suppress this warning",
                      name, key));

  out.mtu = 9000;
  if (entry.mtu && *entry.mtu != 0) {
    if (*entry.mtu < kMinTunMtu)
      return invalid_document(
          fmt::format("listeners[{}].mtu: {} is below the minimum {} required by the userspace stack", name,
                      *entry.mtu, kMinTunMtu));
    out.mtu = *entry.mtu;
  }

  out.udp_timeout = std::chrono::seconds(300);
  if (entry.udp_timeout && *entry.udp_timeout != 0) {
    if (*entry.udp_timeout > kTimeoutCeilingSecs)
      return invalid_document(fmt::format("listeners[{}].udp-timeout: {}s exceeds the {}s ceiling", name,
                                          *entry.udp_timeout, kTimeoutCeilingSecs));
    out.udp_timeout = std::chrono::seconds(*entry.udp_timeout);
  }

  auto route = resolve_auto_route(entry.auto_route, false, fmt::format("listeners[{}].auto-route", name));
  if (!route) return fail(std::move(route.error()));
  std::tie(out.auto_route, out.route_all_traffic) = *route;
  const bool captures_all = out.auto_route && out.route_all_traffic;

  if (auto iface = non_empty(entry.outbound_interface)) {
    if (captures_all)
      out.outbound_interface = std::move(iface);
    else
      warn(
          fmt::format("listeners[{}].outbound-interface: only used when auto-route captures all traffic "
                      "('auto-route: true' or 'global'); ignored",
                      name));
  }

  out.dns_hijack = resolve_dns_hijack(entry.dns_hijack, fmt::format("listeners[{}].dns-hijack", name));

  const std::string inet4_key = fmt::format("listeners[{}].inet4-address", name);
  auto inet4_text = read_cidr_or_list(inet4_key, "IPv4", entry.inet4_address);
  if (!inet4_text) return fail(std::move(inet4_text.error()));
  auto inet4 = parse_cidr_setting(inet4_key, *inet4_text, true);
  if (!inet4) return fail(std::move(inet4.error()));
  out.inet4_address = *inet4 ? **inet4 : fake_ip_device_address(fake_ip_range);

  const std::string inet6_key = fmt::format("listeners[{}].inet6-address", name);
  auto inet6_text = read_cidr_or_list(inet6_key, "IPv6", entry.inet6_address);
  if (!inet6_text) return fail(std::move(inet6_text.error()));
  auto inet6 = parse_cidr_setting(inet6_key, *inet6_text, false);
  if (!inet6) return fail(std::move(inet6.error()));
  if (*inet6) {
    if (captures_all)
      out.inet6_address = **inet6;
    else
      build_diagnostics::warn_tun_listener_inet6_address_ignored(name);
  }

  out.device = non_empty(entry.device);
  out.max_connections = entry.max_connections.value_or(default_max_connections);

  if (!absent_or_empty_text(entry.stack)) {
    const auto word = stack_word(*entry.stack);
    if (!word || !is_known_stack(*word))
      return invalid_document(
          fmt::format("listeners[{}].stack: unknown value {} (expected system, mixed, gvisor, mips, or lwip)",
                      name, entry.stack->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    out.stack = stack_of_word(*word);
    build_diagnostics::warn_tun_listener_stack_replaced(name, *word);
  }
  out.enable = true;
  return out;
}

}  // namespace koru_config
