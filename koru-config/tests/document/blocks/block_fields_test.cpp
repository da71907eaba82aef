// The block reader's tables: a key reaches the member its entry names, not
// the member at its position; required keys, unknown keys and a key listed
// twice are handled by the table.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "document/blocks/block_fields.hpp"
#include "document/yaml_tree.hpp"
#include "document/yaml_values.hpp"

namespace koru_config::detail {
namespace {

using M = yaml_tree::YamlMapAccess;

struct Sample {
  std::optional<std::string> first;
  std::optional<std::uint16_t> second;
  std::optional<bool> third;
  std::string name;
  yaml_tree::Extra extra;
};

// Listed in neither member order nor alphabetical order, with two keys whose
// readers accept each other's values (both texts).
constexpr auto kSampleFields = fields<UnknownKeys::Extra>(std::array{
    field<&Sample::third, &M::next_value_opt_bool>("third"),
    required_field<&Sample::name, &yaml_tree::string_from_node>("name"),
    field<&Sample::second, &M::next_value_opt_u16>("second"),
    field<&Sample::first, &M::next_value_opt_string>("first"),
});

constexpr auto kClosedFields = fields<UnknownKeys::Refuse>(std::array{
    field<&Sample::third, &M::next_value_opt_bool>("third"),
    field<&Sample::first, &M::next_value_opt_string>("first"),
});

template <auto& Table>
std::string read(std::string_view yaml, Sample& out) {
  auto doc = yaml_tree::parse_tree(yaml);
  if (!doc) return doc.error().to_string();
  M map(doc->root, doc->source);
  auto r = read_fields(map, out, Table);
  return r ? "ok" : r.error().to_string();
}

TEST(BlockFields, EachKeyReachesItsOwnMember) {
  Sample s;
  ASSERT_EQ(read<kSampleFields>("second: 7\nname: n\nfirst: a\nthird: true\nother: 1\n", s), "ok");
  EXPECT_EQ(s.first, "a");
  EXPECT_EQ(s.second, 7);
  EXPECT_EQ(s.third, true);
  EXPECT_EQ(s.name, "n");
  EXPECT_EQ(yaml_tree::Json(s.extra).dump(), R"({"other":1})");
  // A value for one key fails under that key's reader and name.
  Sample bad;
  EXPECT_EQ(read<kSampleFields>("name: n\nsecond: x\n", bad), "line 2 column 9: second: invalid u16");
}

TEST(BlockFields, RequiredAndUnknownKeys) {
  struct Case {
    const char* yaml;
    const char* outcome;
  };
  static const Case sample[] = {
      {"first: a\n", "missing field `name`"},
      {"name: ~\n", "line 1 column 7: name: cannot deserialize null into string"},
  };
  for (const auto& c : sample) {
    Sample s;
    EXPECT_EQ(read<kSampleFields>(c.yaml, s), c.outcome) << c.yaml;
  }
  Sample s;
  EXPECT_EQ(read<kClosedFields>("first: a\nsecond: 1\n", s),
            "unknown field `second`, expected `third` or `first`");
}

TEST(BlockFields, KeyListedTwiceIsFound) {
  constexpr std::array twice{
      field<&Sample::first, &M::next_value_opt_string>("first"),
      field<&Sample::second, &M::next_value_opt_u16>("second"),
      field<&Sample::third, &M::next_value_opt_bool>("first"),
  };
  static_assert(duplicate_key(twice) == std::string_view("first"));
  static_assert(!duplicate_key(kSampleFields.fields));
  static_assert(kSampleFields.index_of("first") == 3 && kSampleFields.index_of("First") == -1);
}

}  // namespace
}  // namespace koru_config::detail
