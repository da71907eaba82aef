#pragma once
// The one reader of a YAML mapping into a record. Every record has a table
// that binds each key text to the member it fills and to the reader of its
// value, so the order of a table never decides which member a key reaches:
//
//   using M = yaml_tree::YamlMapAccess;
//   constexpr auto kFields = fields<UnknownKeys::SetAside>(std::array{
//       field<&RawNtp::enable, &M::next_value_opt_bool>("enable"),
//       field<&RawNtp::port, &M::next_value_opt_u16>("port"),
//   });
//   auto ntp = read_block(map, kFields);  // or read_fields(map, record, kFields)
//
// Tables are built at compile time; a key text listed twice does not compile.
// Keys are matched byte for byte; a key read twice fails with "duplicate field
// `<key>`"; a required key the mapping lacks fails with "missing field `<key>`"
// once the mapping ends (the first such key in table order); any other key is
// handled as the table's UnknownKeys says.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <koru_common/result.hpp>
#include "document/yaml_values.hpp"

#include "document/blocks/block_extra.hpp"

namespace koru_config::detail {

// What a table does with a key it does not list.
enum class UnknownKeys : std::uint8_t {
  // Buffered while the mapping is walked and turned into the record's `extra`
  // when it ends; a value that cannot become JSON fails the block then.
  SetAside,
  // Converted and put into the record's `extra` as it is met.
  Extra,
  // Refused: "unknown field `<key>`, expected ..." with the keys in table order.
  Refuse,
};

// One key of a record's table: its text, the reader that stores the pending
// value in the record's member, and whether the mapping must have it.
template <class Rec>
struct Field {
  std::string_view key;
  koru_common::Result<void, yaml_tree::TreeError> (*read)(yaml_tree::YamlMapAccess&, Rec&) = nullptr;
  bool required = false;
};

// Moves a reader's result into its member; the reader's error otherwise.
template <class Member, class T>
koru_common::Result<void, yaml_tree::TreeError> store(Member& member,
                                                      koru_common::Result<T, yaml_tree::TreeError>&& read) {
  if (!read) return koru_common::fail(std::move(read.error()));
  member = std::move(*read);
  return {};
}

template <class MemberPointer>
struct MemberOf;
template <class T, class Rec>
struct MemberOf<T Rec::*> {
  using Record = Rec;
};

// The pending value of `map` read by `Reader`: a value reader of the map
// access (a member of YamlMapAccess or a function taking it), or a node
// reader taking the value node (and the source map), which gets the value's
// location and the key in front of its errors.
template <auto Reader>
auto read_value(yaml_tree::YamlMapAccess& map) {
  using R = decltype(Reader);
  if constexpr (std::is_invocable_v<R, yaml_tree::YamlMapAccess&>) {
    return std::invoke(Reader, map);
  } else if constexpr (std::is_invocable_v<R, const yaml_tree::YamlNode&, const yaml_tree::SourceMap&>) {
    return map.next_value_with(Reader);
  } else {
    return map.next_value_with([](const yaml_tree::YamlNode& node, const yaml_tree::SourceMap&) {
      return std::invoke(Reader, node);
    });
  }
}

template <auto Member, auto Reader>
koru_common::Result<void, yaml_tree::TreeError> read_member(
    yaml_tree::YamlMapAccess& map, typename MemberOf<decltype(Member)>::Record& rec) {
  return store(rec.*Member, read_value<Reader>(map));
}

// The key `key` read by `Reader` into `Member`.
template <auto Member, auto Reader>
constexpr Field<typename MemberOf<decltype(Member)>::Record> field(std::string_view key) {
  return {key, &read_member<Member, Reader>, false};
}

// The same for a key the mapping must have.
template <auto Member, auto Reader>
constexpr Field<typename MemberOf<decltype(Member)>::Record> required_field(std::string_view key) {
  return {key, &read_member<Member, Reader>, true};
}

// The first key text listed twice in `fields`, or none.
template <class Rec, std::size_t N>
constexpr std::optional<std::string_view> duplicate_key(const std::array<Field<Rec>, N>& fields) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (fields[i].key == fields[j].key) return fields[i].key;
    }
  }
  return std::nullopt;
}

template <class Rec, std::size_t N, UnknownKeys Unknown>
struct BlockFields {
  std::array<Field<Rec>, N> fields;
  std::array<std::string_view, N> keys;  // the key texts, in table order

  // The table index of a key text (exact, case-sensitive match), or -1.
  constexpr int index_of(std::string_view key) const noexcept {
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i] == key) return static_cast<int>(i);
    }
    return -1;
  }
};

// Not constexpr: reaching it while a table is built stops the build.
inline void key_listed_twice_in_a_field_table() {}

// A record's table from one or more groups of fields, in the order given.
template <UnknownKeys Unknown, class Rec, std::size_t... Sizes>
consteval auto fields(const std::array<Field<Rec>, Sizes>&... groups) {
  constexpr std::size_t N = (Sizes + ...);
  BlockFields<Rec, N, Unknown> table{};
  std::size_t at = 0;
  (
      [&] {
        for (const Field<Rec>& f : groups) table.fields[at++] = f;
      }(),
      ...);
  if (duplicate_key(table.fields)) key_listed_twice_in_a_field_table();
  for (std::size_t i = 0; i < N; ++i) table.keys[i] = table.fields[i].key;
  return table;
}

// Walks every pair of `map` into `rec` by `table`.
template <class Rec, std::size_t N, UnknownKeys Unknown>
koru_common::Result<void, yaml_tree::TreeError> read_fields(yaml_tree::YamlMapAccess& map, Rec& rec,
                                                            const BlockFields<Rec, N, Unknown>& table) {
  std::bitset<N> seen;
  SetAsidePairs set_aside;
  for (;;) {
    auto key = map.next_key_string();
    if (!key) return koru_common::fail(std::move(key.error()));
    if (!*key) break;
    const int index = table.index_of(**key);
    if (index < 0) {
      if constexpr (Unknown == UnknownKeys::Refuse) {
        return koru_common::fail(
            yaml_tree::TreeError::unknown_field(**key, std::span<const std::string_view>(table.keys)));
      } else {
        koru_common::Result<void, yaml_tree::TreeError> kept;
        if constexpr (Unknown == UnknownKeys::SetAside) {
          kept = set_aside.take(map, std::move(**key));
        } else {
          kept = map.next_value_extra(rec.extra, std::move(**key));
        }
        if (!kept) return koru_common::fail(std::move(kept.error()));
        continue;
      }
    }
    const auto at = static_cast<std::size_t>(index);
    if (seen.test(at)) return koru_common::fail(yaml_tree::TreeError::duplicate_field(table.keys[at]));
    if (auto read = table.fields[at].read(map, rec); !read) return read;
    seen.set(at);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (table.fields[i].required && !seen.test(i))
      return koru_common::fail(yaml_tree::TreeError::missing_field(table.keys[i]));
  }
  if constexpr (Unknown == UnknownKeys::SetAside) {
    return finish_extra(rec, std::move(set_aside));
  } else {
    return {};
  }
}

// A fresh record read from every pair of `map` by `table`.
template <class Rec, std::size_t N, UnknownKeys Unknown>
koru_common::Result<Rec, yaml_tree::TreeError> read_block(yaml_tree::YamlMapAccess& map,
                                                          const BlockFields<Rec, N, Unknown>& table) {
  Rec rec;
  if (auto read = read_fields(map, rec, table); !read) return koru_common::fail(std::move(read.error()));
  return rec;
}

// ---------------------------------------------------------------------------
// Readers of nested values.

template <auto Read>
using ReadResultValue =
    typename decltype(std::invoke(Read, std::declval<yaml_tree::YamlMapAccess&>()))::value_type;

template <auto Read>
using ReadListResultValue =
    typename decltype(std::invoke(Read, std::declval<std::span<const yaml_tree::YamlNode>>(),
                                  std::declval<const yaml_tree::SourceMap&>()))::value_type;

// A sub-block or sequence value: null gives none, a node of `kind` is read by
// `read`, any other kind fails with `wrong_kind` at the value.
template <class T, class ReadNode>
koru_common::Result<std::optional<T>, yaml_tree::TreeError> next_value_nested(yaml_tree::YamlMapAccess& map,
                                                                              yaml_tree::NodeKind kind,
                                                                              const char* wrong_kind,
                                                                              ReadNode&& read) {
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

// A sub-block value: null gives none, a mapping is read by `Read` (a block
// reader taking the mapping's own access), anything else fails with
// "expected mapping start".
template <auto Read>
koru_common::Result<std::optional<ReadResultValue<Read>>, yaml_tree::TreeError> next_value_mapping(
    yaml_tree::YamlMapAccess& map) {
  return next_value_nested<ReadResultValue<Read>>(
      map, yaml_tree::NodeKind::Map, "expected mapping start",
      [](const yaml_tree::YamlNode& node, const yaml_tree::SourceMap& source) {
        yaml_tree::YamlMapAccess nested(node, source);
        return std::invoke(Read, nested);
      });
}

// A sequence value: null gives none, a sequence is read by `Read` (taking the
// items and the source map), anything else fails with "expected sequence start".
template <auto Read>
koru_common::Result<std::optional<ReadListResultValue<Read>>, yaml_tree::TreeError> next_value_sequence(
    yaml_tree::YamlMapAccess& map) {
  return next_value_nested<ReadListResultValue<Read>>(
      map, yaml_tree::NodeKind::Seq, "expected sequence start",
      [](const yaml_tree::YamlNode& node, const yaml_tree::SourceMap& source) {
        return std::invoke(Read, node.as_seq(), source);
      });
}

// The readers above as table readers: field<&R::dns, mapping<&de_dns_block>>("dns").
template <auto Read>
inline constexpr auto mapping = &next_value_mapping<Read>;
template <auto Read>
inline constexpr auto sequence = &next_value_sequence<Read>;

}  // namespace koru_config::detail
