#pragma once
// The walk of the small blocks that the root reads itself ("profile", "ntp"):
// keys matched byte for byte against the block's names, each field read once
// ("duplicate field `<key>`" otherwise), every other key set aside and turned
// into the record's `extra` when the mapping ends.

#include <array>
#include <bitset>
#include <cstddef>
#include <koru_common/result.hpp>
#include "document/yaml_values.hpp"
#include <string_view>
#include <utility>

#include "document/blocks/block_extra.hpp"

namespace koru_config::detail {

// `read_field(index)` reads the pending value of `map` into the field of that index.
template <std::size_t N, class Rec, class F>
koru_common::Result<void, yaml_tree::TreeError> walk_keyed_block(yaml_tree::YamlMapAccess& map,
                                                                 const std::array<std::string_view, N>& names,
                                                                 Rec& rec, F&& read_field) {
  std::bitset<N> seen;
  SetAsidePairs unknown;
  for (;;) {
    auto key = map.next_key_string();
    if (!key) return koru_common::fail(std::move(key.error()));
    if (!*key) break;
    std::size_t index = 0;
    while (index < N && names[index] != **key) ++index;
    if (index == N) {
      auto kept = unknown.take(map, std::move(**key));
      if (!kept) return koru_common::fail(std::move(kept.error()));
      continue;
    }
    if (seen.test(index))
      return koru_common::fail(yaml_tree::de_error_custom("duplicate field `{}`", names[index]));
    koru_common::Result<void, yaml_tree::TreeError> read = read_field(index);
    if (!read) return read;
    seen.set(index);
  }
  return finish_extra(rec, std::move(unknown));
}

// Moves a reader's result into its field.
template <class Field, class T>
koru_common::Result<void, yaml_tree::TreeError> store_field(
    Field& field, koru_common::Result<T, yaml_tree::TreeError>&& read) {
  if (!read) return koru_common::fail(std::move(read.error()));
  field = std::move(*read);
  return {};
}

}  // namespace koru_config::detail
