#pragma once
// The untagged choice of one text or a list of texts that host entries and
// nameserver-policy values share: a YAML string, or a sequence whose every
// element is a YAML string. Plain numbers and booleans are not texts here.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <koru_common/result.hpp>
#include "document/yaml_values.hpp"

namespace koru_config::detail {

using TextOrTexts = std::variant<std::string, std::vector<std::string>>;

// Reads the pending value as buffered content and tries the two forms in
// order; neither fails with `no_match` at the value.
inline koru_common::Result<TextOrTexts, yaml_tree::TreeError> next_value_text_or_texts(
    yaml_tree::YamlMapAccess& map, std::string_view no_match) {
  using yaml_tree::Content;
  auto taken = map.take_value();
  if (!taken) return koru_common::fail(std::move(taken.error()));
  const yaml_tree::YamlNode& node = **taken;
  auto content = yaml_tree::content_from_node(node, map.source());
  if (!content) return koru_common::fail(map.attach(std::move(content.error()), node));
  if (content->kind() == Content::Kind::Str)
    return TextOrTexts{std::string(std::get<std::string_view>(content->value))};
  if (content->kind() == Content::Kind::Seq) {
    const auto& items = std::get<yaml_tree::ContentSeq>(content->value);
    std::vector<std::string> texts;
    texts.reserve(items.size());
    bool all_text = true;
    for (const Content& item : items) {
      if (item.kind() != Content::Kind::Str) {
        all_text = false;
        break;
      }
      texts.emplace_back(std::get<std::string_view>(item.value));
    }
    if (all_text) return TextOrTexts{std::move(texts)};
  }
  return koru_common::fail(map.attach(yaml_tree::de_error_custom_string(std::string(no_match)), node));
}

}  // namespace koru_config::detail
