#pragma once
// The DNS block's "response-rules" entries (closed key set, no `extra`) and
// its "fallback-filter" block.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include <koru_common/result.hpp>
#include "document/yaml_values.hpp"

namespace koru_config {

// Which field of a response rule a key names.
struct ResponseRuleField {
  enum Kind : std::uint8_t { Match, Types, Action, Address, Ttl };
  static constexpr std::array<std::string_view, 5> kNames{"match", "types", "action", "address", "ttl"};

  Kind kind = Match;

  // "unknown field `<key>`, expected one of `match`, `types`, `action`, `address`, `ttl`"
  static koru_common::Result<ResponseRuleField, yaml_tree::TreeError> from_key(std::string_view key);
  friend bool operator==(const ResponseRuleField&, const ResponseRuleField&) = default;
};

// How the DNS server answers a matching query.
struct ResponseRuleAction {
  enum Kind : std::uint8_t { Nodata, Refused, Address, FakeIp, Forward };
  static constexpr std::array<std::string_view, 5> kNames{"nodata", "refused", "address", "fake-ip",
                                                          "forward"};

  Kind kind = Nodata;

  std::string_view name() const noexcept { return kNames[kind]; }
  // "unknown variant `<name>`, expected one of `nodata`, ..."
  static koru_common::Result<ResponseRuleAction, yaml_tree::TreeError> from_name(std::string_view name);
  // A plain name, or a mapping whose single key is the name and whose value is null.
  static koru_common::Result<ResponseRuleAction, yaml_tree::TreeError> deserialize(
      const yaml_tree::YamlNode& node, const yaml_tree::SourceMap& source);
  friend bool operator==(const ResponseRuleAction&, const ResponseRuleAction&) = default;
};

struct RawResponseRule {
  std::string match;
  std::optional<std::vector<std::string>> types;
  ResponseRuleAction action;
  std::optional<asio::ip::address> address;
  std::optional<std::uint32_t> ttl;  // seconds

  // Requires "match" and then "action"; any key outside the five fails.
  static koru_common::Result<RawResponseRule, yaml_tree::TreeError> deserialize(
      yaml_tree::YamlMapAccess& map);
};

struct RawFallbackFilter {
  std::optional<bool> geoip;
  std::optional<std::string> geoip_code;
  std::optional<std::vector<std::string>> ipcidr;
  std::optional<std::vector<std::string>> domain;
  yaml_tree::Extra extra;
};

// The elements of the "response-rules" sequence, in document order.
koru_common::Result<std::vector<RawResponseRule>, yaml_tree::TreeError> deserialize_response_rules(
    std::span<const yaml_tree::YamlNode> elements, const yaml_tree::SourceMap& source);

koru_common::Result<RawFallbackFilter, yaml_tree::TreeError> deserialize_fallback_filter(
    yaml_tree::YamlMapAccess& map);

}  // namespace koru_config
