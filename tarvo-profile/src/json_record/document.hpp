#pragma once
// The inside of a read document: one flat table of values in the order they
// were met, each linked to its next sibling, and one pool of their texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tarvo_profile/json_value.hpp>

namespace tarvo_profile::json_record::detail {

struct Item {
  static constexpr std::uint32_t none = 0xffffffffu;
  Value::Kind kind = Value::Kind::Cut;
  bool cut = false;  // the text ended inside this container
  std::uint32_t key_off = 0, key_len = 0;
  std::uint32_t str_off = 0, str_len = 0;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
  } num{.u = 0};
  std::uint32_t first = none, next = none, last = none, size = 0;
  // End offsets (exclusive) in the text: of the value (a container: its
  // opening bracket), of its closing bracket, of its key.
  std::uint32_t at = 0, close_at = 0, key_at = 0;
};

struct Document {
  Road road = Road::Text;
  std::string_view text;
  std::string pool;
  std::vector<Item> items;
  std::optional<Fault> syntax;

  std::pair<std::uint32_t, std::uint32_t> keep(std::string_view s);
  std::uint32_t add_child(std::uint32_t parent, Value::Kind kind);
};

}  // namespace tarvo_profile::json_record::detail
