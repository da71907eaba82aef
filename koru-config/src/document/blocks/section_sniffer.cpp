// Reader of the "sniffer" block and of its per-protocol port lists.

#include "document/blocks/section_sniffer.hpp"

#include <koru_common/unicode_text.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "document/blocks/block_fields.hpp"

namespace koru_config {

using detail::field;
using detail::fields;
using detail::read_block;
using detail::UnknownKeys;
using koru_common::fail;
using koru_common::Result;
using yaml_tree::Json;
using yaml_tree::NodeKind;
using yaml_tree::SourceMap;
using yaml_tree::TreeError;
using yaml_tree::YamlMapAccess;
using yaml_tree::YamlNode;

namespace {

constexpr std::string_view kSniffExpected = "a protocol \u2192 port-list map";
constexpr std::string_view kPortsExpected = "a list of ports or port ranges (e.g. [80, \"8080-8880\"])";

// A port text: an optional "+" and decimal digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
  const auto value = koru_common::unicode_text::parse_ascii_decimal(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

void append_debug_string(std::string& out, const std::string& s) {
  out += koru_common::unicode_text::debug_quoted(s);
}

// The debug form of a JSON value: Null, Bool(true), Number(80), String("x"),
// Array [...], Object {...}.
void append_debug(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "Null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "Bool(true)" : "Bool(false)";
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      out += "Number(" + v.dump() + ")";
      break;
    case Json::value_t::string:
      out += "String(";
      append_debug_string(out, v.get_ref<const std::string&>());
      out += ')';
      break;
    case Json::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += "Object {";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        append_debug_string(out, k);
        out += ": ";
        append_debug(out, e);
      }
      out += '}';
      break;
    }
    default:
      out += v.dump();
      break;
  }
}

Result<void, TreeError> push_port(std::vector<std::uint16_t>& ports, std::uint16_t port) {
  if (ports.size() >= kMaxSniffPorts)
    return fail(TreeError::custom("port list expands beyond 65536 entries"));
  ports.push_back(port);
  return {};
}

Result<void, TreeError> push_port_text(std::vector<std::uint16_t>& ports, const std::string& text) {
  const auto dash = text.find('-');
  if (dash == std::string::npos) {
    auto port = parse_port(koru_common::unicode_text::trim(text));
    if (!port) return fail(TreeError::custom(fmt::format("invalid port: {}", text)));
    return push_port(ports, *port);
  }
  const std::string_view start_piece = std::string_view(text).substr(0, dash);
  const std::string_view end_piece = std::string_view(text).substr(dash + 1);
  auto start = parse_port(koru_common::unicode_text::trim(start_piece));
  if (!start) return fail(TreeError::custom(fmt::format("invalid port range start: {}", start_piece)));
  auto end = parse_port(koru_common::unicode_text::trim(end_piece));
  if (!end) return fail(TreeError::custom(fmt::format("invalid port range end: {}", end_piece)));
  if (*end < *start) return fail(TreeError::custom(fmt::format("invalid port range: {}-{}", *start, *end)));
  const std::size_t count = static_cast<std::size_t>(*end) - *start + 1;
  if (ports.size() + count > kMaxSniffPorts) {
    return fail(TreeError::custom("port list expands beyond 65536 entries"));
  }
  for (std::uint32_t p = *start; p <= *end; ++p) ports.push_back(static_cast<std::uint16_t>(p));
  return {};
}

Result<std::optional<std::vector<std::uint16_t>>, TreeError> read_ports(const YamlNode& node,
                                                                        const SourceMap& source) {
  if (node.is_null()) return std::optional<std::vector<std::uint16_t>>{};
  if (node.kind() != NodeKind::Seq) {
    return fail(TreeError::invalid_type(yaml_tree::unexpected_text(node), kPortsExpected));
  }
  const auto& elements = node.as_seq();
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    auto value = yaml_tree::json_value_from_node(elements[i], source);
    if (!value) return fail(yaml_tree::de_error_with_index(std::move(value.error()), i, elements[i]));
    Result<void, TreeError> added;
    if (value->is_number()) {
      std::optional<std::uint16_t> port;
      if (value->is_number_unsigned()) {
        if (value->get<std::uint64_t>() <= 65535)
          port = static_cast<std::uint16_t>(value->get<std::uint64_t>());
      } else if (value->is_number_integer()) {
        const auto n = value->get<std::int64_t>();
        if (n >= 0 && n <= 65535) port = static_cast<std::uint16_t>(n);
      }
      if (port) {
        added = push_port(ports, *port);
      } else {
        added = fail(TreeError::custom(fmt::format("invalid port: {}", value->dump())));
      }
    } else if (value->is_string()) {
      added = push_port_text(ports, value->get_ref<const std::string&>());
    } else {
      std::string shown;
      append_debug(shown, *value);
      added = fail(TreeError::custom(fmt::format("expected port number or range string, got: {}", shown)));
    }
    if (!added) return fail(std::move(added.error()));
  }
  return std::optional<std::vector<std::uint16_t>>(std::move(ports));
}

using SniffMap = std::unordered_map<std::string, RawSniffProtocol>;

Result<std::optional<SniffMap>, TreeError> read_sniff(const YamlNode& node, const SourceMap& source) {
  if (node.is_null()) return std::optional<SniffMap>{};
  if (node.kind() != NodeKind::Map) {
    return fail(TreeError::invalid_type(yaml_tree::unexpected_text(node), kSniffExpected));
  }
  YamlMapAccess entries(node, source);
  SniffMap out;
  std::size_t count = 0;
  while (count < kMaxSniffEntries) {
    auto name = entries.next_key_string();
    if (!name) return fail(std::move(name.error()));
    if (!*name) return std::optional<SniffMap>(std::move(out));
    auto entry = entries.next_value_with(
        [](const YamlNode& value, const SourceMap& src) -> Result<RawSniffProtocol, TreeError> {
          if (!value.is_null() && value.kind() != NodeKind::Map) {
            return fail(TreeError::custom("expected mapping start"));
          }
          YamlMapAccess entry_map(value, src);
          return deserialize_sniff_protocol(entry_map);
        });
    if (!entry) return fail(std::move(entry.error()));
    out.insert_or_assign(std::move(**name), std::move(*entry));
    ++count;
  }
  auto more = entries.skip_nested_entries();
  if (!more) return fail(std::move(more.error()));
  if (*more) return fail(TreeError::custom("sniff map exceeds 32 entries"));
  return std::optional<SniffMap>(std::move(out));
}

using M = YamlMapAccess;
using P = RawSniffProtocol;
using S = RawSniffer;

constexpr auto kSniffProtocolFields = fields<UnknownKeys::Extra>(std::array{
    field<&P::ports, &read_ports>("ports"),
});

constexpr auto kSnifferFields = fields<UnknownKeys::Extra>(std::array{
    field<&S::enable, &M::next_value_opt_bool>("enable"),
    field<&S::timeout, &M::next_value_opt_u64>("timeout"),
    field<&S::parse_pure_ip, &M::next_value_opt_bool>("parse-pure-ip"),
    field<&S::override_destination, &M::next_value_opt_bool>("override-destination"),
    field<&S::force_dns_mapping, &M::next_value_opt_bool>("force-dns-mapping"),
    field<&S::sniff, &read_sniff>("sniff"),
    field<&S::force_domain, &M::next_value_opt_list>("force-domain"),
    field<&S::skip_domain, &M::next_value_opt_list>("skip-domain"),
});

}  // namespace

Result<RawSniffProtocol, TreeError> deserialize_sniff_protocol(YamlMapAccess& map) {
  return read_block(map, kSniffProtocolFields);
}

Result<RawSniffer, TreeError> deserialize_sniffer(YamlMapAccess& map) {
  return read_block(map, kSnifferFields);
}

}  // namespace koru_config
