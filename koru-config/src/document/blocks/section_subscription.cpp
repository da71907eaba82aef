// Reader of one "subscriptions" entry.

#include "document/blocks/section_collections.hpp"
#include "document/blocks/section_subscription.hpp"

#include <koru_common/unicode_text.hpp>

#include <limits>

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
using yaml_tree::YamlTag;

namespace {

TreeError invalid_i64() { return TreeError::custom("invalid i64"); }

std::string_view trim_ascii_blanks(std::string_view s) noexcept {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto begin = s.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(kBlanks);
  return s.substr(begin, end - begin + 1);
}

}  // namespace

Result<std::optional<std::int64_t>, TreeError> RawSubscription::read_last_updated(const YamlNode& node) {
  using Out = std::optional<std::int64_t>;
  if (node.is_null()) return Out{};
  if (!node.is_scalar()) return fail(TreeError::custom("expected string scalar"));
  if (node.tag) {
    switch (*node.tag) {
      case YamlTag::Float:
      case YamlTag::Bool:
      case YamlTag::Null:
      case YamlTag::Seq:
      case YamlTag::Map:
        return fail(invalid_i64());
      default:
        break;
    }
  }
  if (node.kind() == NodeKind::Int) {
    const auto v = node.as_int();
    if (v < std::numeric_limits<std::int64_t>::min() || v > std::numeric_limits<std::int64_t>::max()) {
      return fail(invalid_i64());
    }
    return Out(static_cast<std::int64_t>(v));
  }
  if (node.kind() == NodeKind::Float) return fail(invalid_i64());

  const auto canonical = yaml_tree::canonical_scalar_text(node).value_or(std::string());
  std::string_view text = trim_ascii_blanks(canonical);
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  } else if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  const auto [radix, digits] = yaml_tree::split_radix_prefix(text);
  if (radix == 10 && digits.size() >= 2 && digits.front() == '0') return fail(invalid_i64());
  const auto magnitude = yaml_tree::parse_radix_digits(digits, radix);
  if (!magnitude) return fail(invalid_i64());
  constexpr yaml_tree::u128 kMaxPositive =
      static_cast<yaml_tree::u128>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*magnitude > kMaxPositive + 1) return fail(invalid_i64());
    return Out(static_cast<std::int64_t>(-static_cast<yaml_tree::i128>(*magnitude)));
  }
  if (*magnitude > kMaxPositive) return fail(invalid_i64());
  return Out(static_cast<std::int64_t>(*magnitude));
}

Result<std::optional<std::string>, TreeError> RawSubscription::read_proxy(const YamlNode& node,
                                                                          const SourceMap& source) {
  using Out = std::optional<std::string>;
  if (node.is_null()) return Out{};
  auto text = yaml_tree::string_from_node(node, source);
  if (!text) return fail(std::move(text.error()));
  const std::string_view trimmed = koru_common::unicode_text::trim(*text);
  if (!trimmed.empty()) return Out(std::string(trimmed));
  if (text->empty()) return Out{};
  return fail(TreeError::custom(
      "subscription 'proxy' must be a proxy/group name \u2014 whitespace-only is not valid"));
}

namespace {

using M = YamlMapAccess;
using S = RawSubscription;

// "name" and then "url" are required: the string reader on the value itself,
// so null is refused.
constexpr auto kSubscriptionFields = fields<UnknownKeys::Extra>(std::array{
    required_field<&S::name, &yaml_tree::string_from_node>("name"),
    required_field<&S::url, &yaml_tree::string_from_node>("url"),
    field<&S::interval, &M::next_value_opt_u64>("interval"),
    field<&S::last_updated, &S::read_last_updated>("last-updated"),
    field<&S::proxy, &S::read_proxy>("proxy"),
    field<&S::applied_proxies, &M::next_value_list>("applied-proxies"),
    field<&S::applied_groups, &M::next_value_list>("applied-groups"),
    field<&S::applied_rules, &M::next_value_list>("applied-rules"),
});

}  // namespace

Result<RawSubscription, TreeError> RawSubscription::deserialize(YamlMapAccess& map) {
  return read_block(map, kSubscriptionFields);
}

Result<std::vector<RawSubscription>, TreeError> deserialize_subscriptions(std::span<const YamlNode> elements,
                                                                          const SourceMap& source) {
  return deserialize_entry_sequence<RawSubscription>(elements, source, RawSubscription::deserialize);
}

}  // namespace koru_config
