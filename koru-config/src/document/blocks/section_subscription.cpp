// Reader of one "subscriptions" entry.

#include "document/blocks/section_collections.hpp"
#include "document/blocks/section_subscription.hpp"

#include <koru_common/unicode_text.hpp>

#include <limits>

#include "document/blocks/section_support.hpp"

namespace koru_config {

using namespace section_detail;
using yaml_tree::NodeKind;
using yaml_tree::YamlTag;

namespace {

constexpr KeyTable<8> kSubscriptionKeys{"name",  "url",             "interval",       "last-updated",
                                        "proxy", "applied-proxies", "applied-groups", "applied-rules"};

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
      case YamlTag::Map: return fail(invalid_i64());
      default: break;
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
  constexpr yaml_tree::u128 kMaxPositive = static_cast<yaml_tree::u128>(std::numeric_limits<std::int64_t>::max());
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

Result<RawSubscription, TreeError> RawSubscription::deserialize(YamlMapAccess& map) {
  RawSubscription s;
  std::optional<std::string> name;
  std::optional<std::string> url;
  auto walked = walk_block(map, kSubscriptionKeys, &s.extra, [&](int index) -> Result<void, TreeError> {
    switch (index) {
      case 0: return store(name, map.next_value_with(yaml_tree::string_from_node));
      case 1: return store(url, map.next_value_with(yaml_tree::string_from_node));
      case 2: return store(s.interval, map.next_value_opt_u64());
      case 3:
        return store(s.last_updated,
                     map.next_value_with([](const YamlNode& v, const SourceMap&) { return read_last_updated(v); }));
      case 4: return store(s.proxy, map.next_value_with(read_proxy));
      case 5: return store(s.applied_proxies, map.next_value_list());
      case 6: return store(s.applied_groups, map.next_value_list());
      default: return store(s.applied_rules, map.next_value_list());
    }
  });
  if (!walked) return fail(std::move(walked.error()));
  if (!name) return fail(TreeError::missing_field("name"));
  if (!url) return fail(TreeError::missing_field("url"));
  s.name = std::move(*name);
  s.url = std::move(*url);
  return s;
}

Result<std::vector<RawSubscription>, TreeError> deserialize_subscriptions(std::span<const YamlNode> elements,
                                                                         const SourceMap& source) {
  return deserialize_entry_sequence<RawSubscription>(elements, source, RawSubscription::deserialize);
}

}  // namespace koru_config
