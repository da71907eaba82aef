// Readers of the DNS block's response rules and fallback filter.

#include "document/blocks/section_collections.hpp"
#include "document/blocks/section_dns_rules.hpp"

#include <system_error>

#include "document/blocks/section_support.hpp"

namespace koru_config {

using namespace section_detail;
using yaml_tree::NodeKind;

namespace {

constexpr KeyTable<4> kFallbackFilterKeys{"geoip", "geoip-code", "ipcidr", "domain"};

// An IPv4 address in dotted decimal or an IPv6 address in a standard text
// form; no port, prefix length, zone or surrounding blanks.
Result<std::optional<asio::ip::address>, TreeError> read_address(const YamlNode& node, const SourceMap& source) {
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

Result<ResponseRuleAction, TreeError> ResponseRuleAction::deserialize(const YamlNode& node, const SourceMap& source) {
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
  RawResponseRule rule;
  std::optional<std::string> match;
  std::optional<ResponseRuleAction> action;
  auto walked = walk_block(map, ResponseRuleField::kNames, nullptr, [&](int index) -> Result<void, TreeError> {
    switch (static_cast<ResponseRuleField::Kind>(index)) {
      case ResponseRuleField::Match: return store(match, map.next_value_with(yaml_tree::string_from_node));
      case ResponseRuleField::Types: return store(rule.types, map.next_value_opt_list());
      case ResponseRuleField::Action: return store(action, map.next_value_with(ResponseRuleAction::deserialize));
      case ResponseRuleField::Address: return store(rule.address, map.next_value_with(read_address));
      case ResponseRuleField::Ttl: return store(rule.ttl, map.next_value_opt_u32());
    }
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  if (!match) return fail(TreeError::missing_field("match"));
  if (!action) return fail(TreeError::missing_field("action"));
  rule.match = std::move(*match);
  rule.action = *action;
  return rule;
}

Result<std::vector<RawResponseRule>, TreeError> deserialize_response_rules(std::span<const YamlNode> elements,
                                                                          const SourceMap& source) {
  return deserialize_entry_sequence<RawResponseRule>(elements, source, RawResponseRule::deserialize);
}

Result<RawFallbackFilter, TreeError> deserialize_fallback_filter(YamlMapAccess& map) {
  RawFallbackFilter f;
  auto walked = walk_block(map, kFallbackFilterKeys, &f.extra, [&](int index) -> Result<void, TreeError> {
    switch (index) {
      case 0: return store(f.geoip, map.next_value_opt_bool());
      case 1: return store(f.geoip_code, map.next_value_opt_string());
      case 2: return store(f.ipcidr, map.next_value_opt_list());
      default: return store(f.domain, map.next_value_opt_list());
    }
  });
  if (!walked) return fail(std::move(walked.error()));
  return f;
}

}  // namespace koru_config
