#pragma once
// The unknown keys of the blocks whose field table sets them aside
// (UnknownKeys::SetAside, block_fields.hpp). The values are buffered while the block is walked and turned
// into JSON once the walk ends; a mapping inside such a value whose key is null or a collection cannot become
// a JSON object and fails the block then (without a location of its own: the enclosing reader supplies one).

#include <string>
#include <utility>
#include <vector>

#include <koru_common/result.hpp>
#include "document/yaml_values.hpp"

namespace koru_config::detail {

class SetAsidePairs {
 public:
  // Reads the pending value of `map` as buffered content and keeps it under `key`.
  koru_common::Result<void, yaml_tree::TreeError> take(yaml_tree::YamlMapAccess& map, std::string key);
  // The kept pairs as the block's `extra`, ordered by key text.
  koru_common::Result<yaml_tree::Extra, yaml_tree::TreeError> into_extra() &&;

 private:
  std::vector<std::pair<std::string, yaml_tree::Content>> pairs_;
};

// The set-aside pairs as the record's `extra`.
template <class Rec>
koru_common::Result<void, yaml_tree::TreeError> finish_extra(Rec& rec, SetAsidePairs&& unknown) {
  auto extra = std::move(unknown).into_extra();
  if (!extra) return koru_common::fail(std::move(extra.error()));
  rec.extra = std::move(*extra);
  return {};
}

// Buffered content as JSON: "null mapping key" / "non-scalar mapping key" for
// keys that cannot name an object member.
koru_common::Result<yaml_tree::Json, yaml_tree::TreeError> content_to_block_json(
    const yaml_tree::Content& content);

}  // namespace koru_config::detail
