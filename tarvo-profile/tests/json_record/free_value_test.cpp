// What the small state files need of the record reader and writer: the
// compact layout, free JSON values as fields, and records that refuse any key
// given twice.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <tarvo_profile/json_record.hpp>

#include "support/read_messages.hpp"

namespace jr = tarvo_profile::json_record;

namespace {

struct Saved {
  std::string name;
  std::optional<nlohmann::json> snapshot;
  bool operator==(const Saved&) const = default;
};

struct Strict {
  std::string a;
  std::uint32_t b = 0;
  bool operator==(const Strict&) const = default;
};

}  // namespace

template <>
struct jr::Record<Saved> {
  static constexpr std::string_view expecting = "a saved value";
  static constexpr auto fields =
      std::make_tuple(required("name", &Saved::name), defaulted("snapshot", &Saved::snapshot));
};
template <>
struct jr::Record<Strict> {
  static constexpr std::string_view expecting = "a strict record";
  static constexpr bool unique_keys = true;
  static constexpr auto fields = std::make_tuple(required("a", &Strict::a), required("b", &Strict::b));
};

namespace {

using tarvo_profile::test::text_message;

TEST(JsonRecordCompact, WritesWithoutWhiteSpace) {
  Saved s{"n \"x\"", nlohmann::json::parse(R"({"b":[1,-2,1.5,{}],"a":null,"c":"é\n","d":[],"e":true})")};
  auto text = jr::write(s, jr::Layout::Compact);
  ASSERT_TRUE(text);
  // A free object comes out with its keys in byte order.
  EXPECT_EQ(*text, R"({"name":"n \"x\"","snapshot":{"a":null,"b":[1,-2,1.5,{}],"c":"é\n","d":[],"e":true}})");
  EXPECT_EQ(*jr::write(Saved{"n", std::nullopt}, jr::Layout::Compact), R"({"name":"n","snapshot":null})");
  EXPECT_EQ(*jr::write(std::vector<Strict>{{"x", 1}, {"y", 2}}, jr::Layout::Compact),
            R"([{"a":"x","b":1},{"a":"y","b":2}])");
  // The indented layout of a free value is the records' own.
  EXPECT_EQ(*jr::write(nlohmann::json::parse(R"({"k":[1]})")), "{\n  \"k\": [\n    1\n  ]\n}");
}

TEST(JsonRecordFreeValue, ReadsAnyValueOnBothRoads) {
  const char* inputs[] = {R"({"name":"a"})", R"({"name":"a","snapshot":null})",
                          R"({"name":"a","snapshot":5})",
                          R"({"name":"a","snapshot":[true,"x",-1,2.5,18446744073709551615]})",
                          R"({"name":"a","snapshot":{"z":{"y":[]},"a":1}})"};
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    auto text = jr::read_text<Saved>(input);
    ASSERT_TRUE(text) << text.error().message;
    auto parsed = jr::read_json<Saved>(nlohmann::json::parse(input));
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*text, *parsed);
    const auto expected = nlohmann::json::parse(input);
    if (expected.contains("snapshot") && !expected["snapshot"].is_null())
      EXPECT_EQ(text->snapshot, expected["snapshot"]);
    else
      EXPECT_FALSE(text->snapshot);
  }
  // From text, the last of two equal keys inside a free value counts.
  auto twice = jr::read_text<Saved>(R"({"name":"a","snapshot":{"k":1,"k":2}})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice->snapshot, nlohmann::json::parse(R"({"k":2})"));
}

TEST(JsonRecordFreeValue, RefusesBrokenAndEndlessValues) {
  EXPECT_EQ(text_message<Saved>(R"({"name":"a","snapshot":{"k":[1,)"),
            "EOF while parsing a value at line 1 column 31");
  EXPECT_EQ(text_message<Saved>(R"({"name":"a","snapshot":{"k":}})"), "expected value at line 1 column 29");
  const std::string deep =
      R"({"name":"a","snapshot":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(text_message<Saved>(deep), "recursion limit exceeded at line 1 column 152");
  const std::string fits = R"({"name":"a","snapshot":)" + std::string(128, '[') + std::string(128, ']') + "}";
  EXPECT_EQ(text_message<Saved>(fits), "");

  // A value built in memory may nest deeper than the reader takes; writing it
  // does not recurse.
  nlohmann::json nested = nlohmann::json::array();
  for (int i = 0; i < 100000; ++i) nested = nlohmann::json::array({std::move(nested)});
  auto text = jr::write(nested, jr::Layout::Compact);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 2u * 100001);
}

TEST(JsonRecordUniqueKeys, RefusesEveryKeyGivenTwiceFromText) {
  EXPECT_EQ(text_message<Strict>(R"({"a":"x","b":1,"z":1,"z":2})"),
            "duplicate field `z` at line 1 column 24");
  EXPECT_EQ(text_message<Strict>(R"({"a":"x","a":"y","b":1})"), "duplicate field `a` at line 1 column 12");
  EXPECT_EQ(text_message<Strict>(R"({"a":"x","b":1,"z":1,"y":{"z":1,"z":1}})"), "")
      << "nested free values are not the record";
  EXPECT_EQ(text_message<Strict>(R"({"a":"x","b":1,"z":1,"y":1})"), "");
  // Records without the rule skip unknown keys however often they come.
  EXPECT_EQ(text_message<Saved>(R"({"name":"a","z":1,"z":2})"), "");
}

}  // namespace
