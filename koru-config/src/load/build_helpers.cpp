#include <koru_config/build_helpers.hpp>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include <koru_common/unicode_text.hpp>
#include "load/build_diagnostics.hpp"
#include <koru_rules/policy_key.hpp>

namespace koru_config::build_helpers {

namespace {

namespace unicode_text = koru_common::unicode_text;
using unicode_text::iequals_ascii;

}  // namespace

BuildError listener_context_error(std::string_view name, BuildError error) {
  return BuildError{fmt::format("listener '{}': {}", name, error.text)};
}

std::string_view trim_unicode_space(std::string_view text) noexcept { return unicode_text::trim(text); }

bool is_set_text(const nlohmann::json& value) noexcept {
  return value.is_string() && !trim_unicode_space(value.get_ref<const std::string&>()).empty();
}

std::string json_debug_form(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "Null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("Bool({})", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return fmt::format("Number({})", value.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("String({})", build_diagnostics::quoted(value.get_ref<const std::string&>()));
    case nlohmann::json::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const nlohmann::json& item : value) {
        if (!first) out += ", ";
        first = false;
        out += json_debug_form(item);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("{}: {}", build_diagnostics::quoted(k), json_debug_form(v));
      }
      return out + "}";
    }
    default:
      return value.dump();
  }
}

bool dns_policy_uses_geosite(const DnsGeositeSources& sources) {
  const auto names_geosite = [](std::string_view text) {
    auto entries = koru_rules::policy_key::parse_policy_key(text);
    auto it = entries.begin();
    return any_lowercase_match(it, entries.end());
  };
  for (std::string_view m : sources.response_rule_matches)
    if (names_geosite(m)) return true;
  for (std::string_view k : sources.nameserver_policy_keys)
    if (names_geosite(k)) return true;
  if (sources.proxy_server_nameserver_set) {
    for (std::string_view k : sources.proxy_server_policy_keys)
      if (names_geosite(k)) return true;
  }
  return false;
}

bool dns_policy_uses_geosite(const RawDns& dns) {
  DnsGeositeSources sources;
  if (dns.response_rules)
    for (const auto& rule : *dns.response_rules) sources.response_rule_matches.emplace_back(rule.match);
  if (dns.nameserver_policy)
    for (const auto& [pattern, value] : *dns.nameserver_policy)
      sources.nameserver_policy_keys.emplace_back(pattern);
  if (dns.proxy_server_nameserver_policy)
    for (const auto& [pattern, value] : *dns.proxy_server_nameserver_policy)
      sources.proxy_server_policy_keys.emplace_back(pattern);
  sources.proxy_server_nameserver_set = dns.proxy_server_nameserver && !dns.proxy_server_nameserver->empty();
  return dns_policy_uses_geosite(sources);
}

std::optional<koru_rules::sub_rule_cond::Condition> parse_condition_for_scan(std::string text) {
  auto parsed = koru_rules::sub_rule_cond::parse_condition(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> next_regular_file_name(std::filesystem::directory_iterator& listing,
                                                  const std::filesystem::path& folder) {
  const std::filesystem::directory_iterator end;
  while (listing != end) {
    const std::string name = listing->path().filename().native();
    std::error_code ec;
    listing.increment(ec);
    if (ec) listing = end;
    if (!unicode_text::is_utf8(name)) continue;
    std::error_code stat_ec;
    const auto status = std::filesystem::status(folder / name, stat_ec);
    if (stat_ec || !std::filesystem::is_regular_file(status)) continue;
    return name;
  }
  return std::nullopt;
}

std::optional<BuildError> check_max_connections(std::uint64_t value) {
  if (value <= kMaxConnectionsLimit) return std::nullopt;
  return BuildError{fmt::format("max-connections exceeds the runtime maximum ({})", kMaxConnectionsLimit)};
}

koru_common::Result<void, BuildError> ListenerBook::claim(std::string_view name,
                                                          std::uint64_t max_connections,
                                                          std::uint16_t first_port,
                                                          std::span<const std::uint16_t> more_ports) {
  if (auto err = check_max_connections(max_connections))
    return koru_common::fail(listener_context_error(name, *err));

  std::vector<std::uint16_t> seen;
  const auto take = [&](std::uint16_t port) -> koru_common::Result<void, BuildError> {
    if (port == 0 || std::find(seen.begin(), seen.end(), port) != seen.end()) return {};
    seen.push_back(port);
    if (const auto owner = port_owners.find(port); owner != port_owners.end())
      return koru_common::fail(BuildError{
          fmt::format("port {} already used by listener '{}' (duplicate port)", port, owner->second)});
    port_owners.emplace(port, std::string(name));
    return {};
  };
  if (auto r = take(first_port); !r) return r;
  for (std::uint16_t p : more_ports)
    if (auto r = take(p); !r) return r;

  if (taken_names.contains(name))
    return koru_common::fail(
        BuildError{fmt::format("listener name '{}' already defined (duplicate name)", name)});
  taken_names.emplace(name);
  return {};
}

BuildError listener_listen_error(std::string_view entry_name, BuildError error) {
  return BuildError{fmt::format("listeners[{}].listen: {}", entry_name, error.text)};
}

BuildError listener_padding_scheme_error(std::string_view entry_name, std::string message) {
  return BuildError{fmt::format("listeners[{}].padding-scheme: {}", entry_name, message)};
}

std::vector<std::string> collect_sniffer_domains(const std::optional<std::vector<std::string>>& domains) {
  if (!domains || domains->empty()) return {};
  std::vector<std::string> out = *domains;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool has_chunked_transfer_encoding(std::span<const std::pair<std::string, std::string>> headers) {
  for (const auto& [name, value] : headers) {
    if (!iequals_ascii(name, "transfer-encoding") || !unicode_text::is_utf8(value)) continue;
    std::string_view rest = value;
    while (true) {
      const std::size_t comma = rest.find(',');
      if (iequals_ascii(trim_unicode_space(rest.substr(0, comma)), "chunked")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace koru_config::build_helpers
