#pragma once
// Small pieces that the block readers share: storing a reader's result,
// reading a value by the strict boolean reader itself (null refused), and
// nested blocks whose kind is checked before their reader runs.

#include <optional>
#include <utility>

#include <koru_common/result.hpp>
#include <koru_config/yaml_values.hpp>

namespace koru_config::detail {

// Stores a reader's result in `field`; false with the error left in `err`.
template <class T, class Field>
bool store(koru_common::Result<T, yaml_tree::TreeError>&& r, Field& field, yaml_tree::TreeError& err) {
  if (!r) {
    err = std::move(r.error());
    return false;
  }
  field = std::move(*r);
  return true;
}

// The strict boolean reader on the pending value itself (null refused).
inline koru_common::Result<bool, yaml_tree::TreeError> next_value_strict_bool(yaml_tree::YamlMapAccess& map) {
  return map.next_value_with(
      [](const yaml_tree::YamlNode& node, const yaml_tree::SourceMap&) { return yaml_tree::strict_bool_from_node(node); });
}


// A sub-block or sequence value: null gives none, `kind` is read by `read`,
// any other kind fails with `wrong_kind` at the value.
template <class T, class Read>
koru_common::Result<std::optional<T>, yaml_tree::TreeError> next_value_nested(yaml_tree::YamlMapAccess& map, yaml_tree::NodeKind kind,
                                                                   const char* wrong_kind, Read&& read) {
  auto taken = map.take_value();
  if (!taken) return koru_common::fail(std::move(taken.error()));
  const yaml_tree::YamlNode& node = **taken;
  if (node.is_null()) return std::optional<T>{};
  if (node.kind() != kind) return koru_common::fail(map.attach(yaml_tree::TreeError::custom(wrong_kind), node));
  auto value = read(node);
  if (!value) return koru_common::fail(map.attach(std::move(value.error()), node));
  return std::optional<T>{std::move(*value)};
}

}  // namespace koru_config::detail
