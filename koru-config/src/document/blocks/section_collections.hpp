#pragma once
// Collection readers between the root document and the entry readers:
// sequences of entries, maps of named entries, the "proxies" list, the
// "sub-rules" map and a listener's "users" mapping.
//
// Errors are placed on the way out: an element's failure gets the element's
// location (when it has none) and "[i]" in front of its path; a named entry's
// failure gets the value's location and the name in front of its path.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <koru_common/result.hpp>
#include "document/yaml_values.hpp"

namespace koru_config {

// One proxy entry as written: key text to JSON value, read later by the proxy parsers.
using RawProxy = std::unordered_map<std::string, yaml_tree::Json>;
// (user name, password) pairs in document order.
using PairList = std::vector<std::pair<std::string, std::string>>;
// Rule-set name to its rule lines.
using SubRules = std::unordered_map<std::string, std::vector<std::string>>;

// Reads the elements of an entry sequence with `read_entry(YamlMapAccess&) ->
// Result<T, TreeError>`: a mapping through a fresh map access, a null element
// as an empty mapping, anything else fails with "expected mapping start".
template <class T, class F>
koru_common::Result<std::vector<T>, yaml_tree::TreeError> deserialize_entry_sequence(
    std::span<const yaml_tree::YamlNode> elements, const yaml_tree::SourceMap& source, F&& read_entry) {
  std::vector<T> out;
  out.reserve(std::min<std::size_t>(elements.size(), 4096));
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const yaml_tree::YamlNode& element = elements[i];
    if (!element.is_null() && element.kind() != yaml_tree::NodeKind::Map) {
      return koru_common::fail(
          yaml_tree::de_error_with_index(yaml_tree::TreeError::custom("expected mapping start"), i, element));
    }
    yaml_tree::YamlMapAccess entry_map(element, source);
    auto entry = read_entry(entry_map);
    if (!entry)
      return koru_common::fail(yaml_tree::de_error_with_index(std::move(entry.error()), i, element));
    out.push_back(std::move(*entry));
  }
  return out;
}

// Reads a map of named entries with `read_entry(YamlMapAccess&)`: each key is
// the entry's name; a mapping value through a fresh map access, a null value
// as an empty mapping, anything else fails with "expected mapping start".
template <class T, class F>
koru_common::Result<std::unordered_map<std::string, T>, yaml_tree::TreeError> deserialize_named_entries(
    yaml_tree::YamlMapAccess& map, F&& read_entry) {
  std::unordered_map<std::string, T> out;
  for (;;) {
    auto name = map.next_key_string();
    if (!name) return koru_common::fail(std::move(name.error()));
    if (!*name) return out;
    auto entry = map.next_value_with(
        [&](const yaml_tree::YamlNode& value,
            const yaml_tree::SourceMap& source) -> koru_common::Result<T, yaml_tree::TreeError> {
          if (!value.is_null() && value.kind() != yaml_tree::NodeKind::Map) {
            return koru_common::fail(yaml_tree::TreeError::custom("expected mapping start"));
          }
          yaml_tree::YamlMapAccess entry_map(value, source);
          return read_entry(entry_map);
        });
    if (!entry) return koru_common::fail(std::move(entry.error()));
    out.insert_or_assign(std::move(**name), std::move(*entry));
  }
}

// The elements of a sequence as strict texts (source spelling kept); a failing
// element gets its location and "[i]" in front of its path.
koru_common::Result<std::vector<std::string>, yaml_tree::TreeError> collect_string_list(
    std::span<const yaml_tree::YamlNode> elements, const yaml_tree::SourceMap& source);

// "proxies": every element a mapping (or null, an empty entry) read by deserialize_json_map.
koru_common::Result<std::vector<RawProxy>, yaml_tree::TreeError> deserialize_proxies(
    std::span<const yaml_tree::YamlNode> elements, const yaml_tree::SourceMap& source);

// Every pair of one mapping, each value converted to JSON.
koru_common::Result<RawProxy, yaml_tree::TreeError> deserialize_json_map(yaml_tree::YamlMapAccess& map);

// "sub-rules": name to list of rule texts (null gives an empty list).
koru_common::Result<SubRules, yaml_tree::TreeError> deserialize_sub_rules(yaml_tree::YamlMapAccess& map);

// A listener's "users" mapping: user name and password must both be strings
// ("users: username must be a string", "users: password for '<name>' must be a string").
koru_common::Result<PairList, yaml_tree::TreeError> deserialize_users(yaml_tree::YamlMapAccess& map);

// An owned copy of a pair list.
PairList clone_pair_list(const PairList& pairs);

}  // namespace koru_config
