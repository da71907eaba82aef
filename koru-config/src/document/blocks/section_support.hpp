#pragma once
// The shared walk of the section block readers: keys compared byte for byte
// against the block's key table, a known key read once, every other key kept
// in the block's `extra` (or refused, for blocks with a closed key set).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <koru_common/result.hpp>
#include "document/yaml_values.hpp"

namespace koru_config::section_detail {

using koru_common::fail;
using koru_common::Result;
using yaml_tree::Extra;
using yaml_tree::SourceMap;
using yaml_tree::TreeError;
using yaml_tree::YamlMapAccess;
using yaml_tree::YamlNode;

template <std::size_t N>
using KeyTable = std::array<std::string_view, N>;

template <std::size_t N>
int key_index(const KeyTable<N>& keys, std::string_view key) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// Walks every pair of `map`. A key of `keys` is handed to `read_known(index)`,
// which must read exactly one value; a key met twice fails with "duplicate
// field `<key>`". Any other key goes into `*extra`, or, with no `extra`, fails
// with "unknown field `<key>`, expected ...".
template <std::size_t N, class F>
Result<void, TreeError> walk_block(YamlMapAccess& map, const KeyTable<N>& keys, Extra* extra,
                                   F&& read_known) {
  static_assert(N <= 64);
  std::uint64_t seen = 0;
  for (;;) {
    auto key = map.next_key_string();
    if (!key) return fail(std::move(key.error()));
    if (!*key) return {};
    const int index = key_index(keys, **key);
    if (index < 0) {
      if (extra == nullptr) {
        return fail(TreeError::unknown_field(**key, std::span<const std::string_view>(keys)));
      }
      auto kept = map.next_value_extra(*extra, std::move(**key));
      if (!kept) return fail(std::move(kept.error()));
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((seen & bit) != 0) return fail(TreeError::duplicate_field(keys[index]));
    seen |= bit;
    Result<void, TreeError> read = read_known(index);
    if (!read) return read;
  }
}

// Moves a reader's result into its field.
template <class T, class U>
Result<void, TreeError> store(T& field, Result<U, TreeError>&& read) {
  if (!read) return fail(std::move(read.error()));
  field = std::move(*read);
  return {};
}

// A nested block: null gives none, a mapping is read by `read(YamlMapAccess&)`
// through a fresh map access, anything else fails with "expected mapping start".
template <class T, class F>
Result<std::optional<T>, TreeError> read_nested_block(const YamlNode& node, const SourceMap& source,
                                                      F&& read) {
  if (node.is_null()) return std::optional<T>{};
  if (node.kind() != yaml_tree::NodeKind::Map) {
    return fail(TreeError::custom("expected mapping start"));
  }
  YamlMapAccess inner(node, source);
  auto block = read(inner);
  if (!block) return fail(std::move(block.error()));
  return std::optional<T>(std::move(*block));
}

}  // namespace koru_config::section_detail
