// Collection readers of the configuration document.

#include "document/blocks/section_collections.hpp"

namespace koru_config {

using koru_common::fail;
using koru_common::Result;
using yaml_tree::SourceMap;
using yaml_tree::TreeError;
using yaml_tree::YamlMapAccess;
using yaml_tree::YamlNode;

Result<std::vector<std::string>, TreeError> collect_string_list(std::span<const YamlNode> elements,
                                                                const SourceMap& source) {
  std::vector<std::string> out;
  out.reserve(std::min<std::size_t>(elements.size(), 4096));
  for (std::size_t i = 0; i < elements.size(); ++i) {
    auto text = yaml_tree::string_from_node(elements[i], source);
    if (!text) return fail(yaml_tree::de_error_with_index(std::move(text.error()), i, elements[i]));
    out.push_back(std::move(*text));
  }
  return out;
}

Result<RawProxy, TreeError> deserialize_json_map(YamlMapAccess& map) {
  RawProxy out;
  for (;;) {
    auto entry = map.next_entry_json();
    if (!entry) return fail(std::move(entry.error()));
    if (!*entry) return out;
    out.insert_or_assign(std::move((*entry)->first), std::move((*entry)->second));
  }
}

Result<std::vector<RawProxy>, TreeError> deserialize_proxies(std::span<const YamlNode> elements,
                                                             const SourceMap& source) {
  return deserialize_entry_sequence<RawProxy>(elements, source,
                                              [](YamlMapAccess& map) { return deserialize_json_map(map); });
}

Result<SubRules, TreeError> deserialize_sub_rules(YamlMapAccess& map) {
  SubRules out;
  for (;;) {
    auto name = map.next_key_string();
    if (!name) return fail(std::move(name.error()));
    if (!*name) return out;
    auto lines = map.next_value_list();
    if (!lines) return fail(std::move(lines.error()));
    out.insert_or_assign(std::move(**name), std::move(*lines));
  }
}

Result<PairList, TreeError> deserialize_users(YamlMapAccess& map) {
  PairList out;
  for (;;) {
    auto took = map.skip_nested_entries();
    if (!took) return fail(std::move(took.error()));
    if (!*took) return out;
    auto user = yaml_tree::json_value_from_node(*map.current_key(), map.source());
    if (!user) return fail(std::move(user.error()));
    if (!user->is_string()) return fail(TreeError::custom("users: username must be a string"));
    auto name = user->get<std::string>();
    auto password = map.next_value_json();
    if (!password) return fail(std::move(password.error()));
    if (!password->is_string()) {
      return fail(TreeError::custom(fmt::format("users: password for '{}' must be a string", name)));
    }
    out.emplace_back(std::move(name), password->get<std::string>());
  }
}

PairList clone_pair_list(const PairList& pairs) { return PairList(pairs.begin(), pairs.end()); }

}  // namespace koru_config
