// Readers of the DNS block's response rules and fallback filter.

#include "document/blocks/section_collections.hpp"
#include "document/blocks/section_dns_rules.hpp"

#include <system_error>

#include "document/blocks/block_fields.hpp"

namespace koru_config {

using detail::field;
using detail::fields;
using detail::read_block;
using detail::required_field;
using detail::UnknownKeys;
using koru_common::fail;
using koru_common::Result;
using yaml_tree::NodeKind;
using yaml_tree::SourceMap;
using yaml_tree::TreeError;
using yaml_tree::YamlMapAccess;
using yaml_tree::YamlNode;

namespace {

// An IPv4 address in dotted decimal or an IPv6 address in a standard text
// form; no port, prefix length, zone or surrounding blanks.
Result<std::optional<asio::ip::address>, TreeError> read_address(const YamlNode& node,
                                                                 const SourceMap& source) {
  if (node.is_null()) return std::optional<asio::ip::address>{};
  if (auto refused = yaml_tree::check_string_scalar(node)) return fail(std::move(*refused));
  const auto text = yaml_tree::scalar_source_text(node, source).value_or(std::string());
  std::error_code ec;
  asio::ip::address address;
  if (text.find('%') == std::string::npos) address = asio::ip::make_address(text, ec);
  if (text.empty() || text.find('%') != std::string::npos || ec) {
    return fail(TreeError::custom("invalid IP address syntax"));
  }
  return std::optional<asio::ip::address>(address);
}

using M = YamlMapAccess;
using F = RawFallbackFilter;
using RR = RawResponseRule;

// A closed key set: any other key is refused. "match" and then "action" are
// required.
constexpr auto kResponseRuleFields = fields<UnknownKeys::Refuse>(std::array{
    required_field<&RR::match, &yaml_tree::string_from_node>("match"),
    field<&RR::types, &M::next_value_opt_list>("types"),
    required_field<&RR::action, &ResponseRuleAction::deserialize>("action"),
    field<&RR::address, &read_address>("address"),
    field<&RR::ttl, &M::next_value_opt_u32>("ttl"),
});
static_assert(kResponseRuleFields.keys == ResponseRuleField::kNames);

constexpr auto kFallbackFilterFields = fields<UnknownKeys::Extra>(std::array{
    field<&F::geoip, &M::next_value_opt_bool>("geoip"),
    field<&F::geoip_code, &M::next_value_opt_string>("geoip-code"),
    field<&F::ipcidr, &M::next_value_opt_list>("ipcidr"),
    field<&F::domain, &M::next_value_opt_list>("domain"),
});

}  // namespace

Result<ResponseRuleField, TreeError> ResponseRuleField::from_key(std::string_view key) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == key) return ResponseRuleField{static_cast<Kind>(i)};
  }
  return fail(TreeError::unknown_field(key, kNames));
}

Result<ResponseRuleAction, TreeError> ResponseRuleAction::from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return ResponseRuleAction{static_cast<Kind>(i)};
  }
  return fail(TreeError::unknown_variant(name, kNames));
}

Result<ResponseRuleAction, TreeError> ResponseRuleAction::deserialize(const YamlNode& node,
                                                                      const SourceMap& source) {
  if (node.kind() == NodeKind::Seq) {
    return fail(TreeError::custom("externally tagged enum expected scalar or mapping"));
  }
  if (node.kind() != NodeKind::Map) {
    auto name = yaml_tree::str_from_node(node, source);
    if (!name) return fail(std::move(name.error()));
    return from_name(*name);
  }
  const auto& pairs = node.as_map();
  if (pairs.empty()) return fail(TreeError::custom("unexpected mapping end"));
  if (pairs.size() > 1) return fail(TreeError::custom("expected end of mapping after enum variant value"));
  const auto& [key, value] = pairs.front();
  auto name = yaml_tree::str_from_node(key, source);
  if (!name) return fail(std::move(name.error()));
  auto action = from_name(*name);
  if (!action) return action;
  if (!value.is_null()) {
    auto err = TreeError::custom("unexpected value for unit enum variant");
    err.locate(value.referenced);
    return fail(std::move(err));
  }
  return action;
}

Result<RawResponseRule, TreeError> RawResponseRule::deserialize(YamlMapAccess& map) {
  return read_block(map, kResponseRuleFields);
}

Result<std::vector<RawResponseRule>, TreeError> deserialize_response_rules(std::span<const YamlNode> elements,
                                                                           const SourceMap& source) {
  return deserialize_entry_sequence<RawResponseRule>(elements, source, RawResponseRule::deserialize);
}

Result<RawFallbackFilter, TreeError> deserialize_fallback_filter(YamlMapAccess& map) {
  return read_block(map, kFallbackFilterFields);
}

}  // namespace koru_config
