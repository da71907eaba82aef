#pragma once
// The walk that the listener, TUN, WireGuard-peer and DNS block readers
// share: each key text is looked up in the block's table of known keys (byte
// for byte) and its reader stores the value in the record's field; any other
// key is set aside for the record's `extra`.

#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <koru_common/result.hpp>
#include "document/yaml_values.hpp"

#include "document/blocks/block_extra.hpp"

namespace koru_config::detail {

// Reads the pending value of the map access into one field of `Rec`; false
// with the error left in `err`.
template <class Rec>
using FieldReader = bool (*)(yaml_tree::YamlMapAccess&, Rec&, yaml_tree::TreeError&);
template <class Rec>
using FieldTable = std::unordered_map<std::string_view, FieldReader<Rec>>;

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

// The field `Member` of `Rec`, read by `Reader` (a member of YamlMapAccess or
// a function taking it).
template <class Rec, auto Member, auto Reader>
bool read_into(yaml_tree::YamlMapAccess& map, Rec& rec, yaml_tree::TreeError& err) {
  return store(std::invoke(Reader, map), rec.*Member, err);
}

// The strict boolean reader on the pending value itself (null refused).
inline koru_common::Result<bool, yaml_tree::TreeError> next_value_strict_bool(yaml_tree::YamlMapAccess& map) {
  return map.next_value_with([](const yaml_tree::YamlNode& node, const yaml_tree::SourceMap&) {
    return yaml_tree::strict_bool_from_node(node);
  });
}

// A sub-block or sequence value: null gives none, a node of `kind` is read by
// `read`, any other kind fails with `wrong_kind` at the value.
template <class T, class Read>
koru_common::Result<std::optional<T>, yaml_tree::TreeError> next_value_nested(yaml_tree::YamlMapAccess& map,
                                                                              yaml_tree::NodeKind kind,
                                                                              const char* wrong_kind,
                                                                              Read&& read) {
  auto taken = map.take_value();
  if (!taken) return koru_common::fail(std::move(taken.error()));
  const yaml_tree::YamlNode& node = **taken;
  if (node.is_null()) return std::optional<T>{};
  if (node.kind() != kind)
    return koru_common::fail(map.attach(yaml_tree::TreeError::custom(wrong_kind), node));
  auto value = read(node, map.source());
  if (!value) return koru_common::fail(map.attach(std::move(value.error()), node));
  return std::optional<T>{std::move(*value)};
}

// A sub-block value: null gives none, a mapping is read by `read` (a block
// reader taking the mapping's access), any other kind fails.
template <class T, class Read>
koru_common::Result<std::optional<T>, yaml_tree::TreeError> next_value_block(yaml_tree::YamlMapAccess& map,
                                                                             Read&& read) {
  return next_value_nested<T>(map, yaml_tree::NodeKind::Map, "expected mapping start",
                              [&read](const yaml_tree::YamlNode& node, const yaml_tree::SourceMap& source) {
                                yaml_tree::YamlMapAccess nested(node, source);
                                return read(nested);
                              });
}

// A sequence value: null gives none, a sequence is read by `read` (taking the
// items and the source map), any other kind fails.
template <class T, class Read>
koru_common::Result<std::optional<T>, yaml_tree::TreeError> next_value_list(yaml_tree::YamlMapAccess& map,
                                                                            Read&& read) {
  return next_value_nested<T>(map, yaml_tree::NodeKind::Seq, "expected sequence start",
                              [&read](const yaml_tree::YamlNode& node, const yaml_tree::SourceMap& source) {
                                return read(node.as_seq(), source);
                              });
}

// Walks every pair of the mapping: keys of `table` are read into `rec`, a key
// that `own_key` takes (a reader of the block's own; it returns whether the
// key was its) is left to it, every other key is set aside and returned.
template <class Rec, class OwnKey>
koru_common::Result<SetAsidePairs, yaml_tree::TreeError> read_pairs(yaml_tree::YamlMapAccess& map, Rec& rec,
                                                                    const FieldTable<Rec>& table,
                                                                    OwnKey&& own_key) {
  SetAsidePairs unknown;
  yaml_tree::TreeError err;
  while (true) {
    auto key = map.next_key_string();
    if (!key) return koru_common::fail(std::move(key.error()));
    if (!*key) break;
    bool ok = true;
    if (const auto reader = table.find(**key); reader != table.end()) {
      ok = reader->second(map, rec, err);
    } else if (!own_key(**key, ok, err)) {
      auto kept = unknown.take(map, std::move(**key));
      if (!kept) return koru_common::fail(std::move(kept.error()));
    }
    if (!ok) return koru_common::fail(std::move(err));
  }
  return unknown;
}

// A whole block without keys of its own.
template <class Rec>
koru_common::Result<void, yaml_tree::TreeError> read_block(yaml_tree::YamlMapAccess& map, Rec& rec,
                                                           const FieldTable<Rec>& table) {
  auto unknown =
      read_pairs(map, rec, table, [](const std::string&, bool&, yaml_tree::TreeError&) { return false; });
  if (!unknown) return koru_common::fail(std::move(unknown.error()));
  return finish_extra(rec, std::move(*unknown));
}

}  // namespace koru_config::detail
