// The "tun" block reader: fields, the auto-route choice, unknown keys and the
// errors with their positions and paths.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/raw_block_dump.hpp"

namespace {

using koru_config::testing::BlockOutcome;
using koru_config::testing::read_tun;

// Runs YAML texts through read_tun and compares each outcome with a golden table: a JSON dump for
// accepted input, the exact error text for refused input. check() chooses between comparing JSON
// and comparing plain text from the `ok` flag and the "absent" marker, and GoldenCases passes it
// the rows of kCases. The last test builds its tree by hand and calls de_tun_block directly,
// because it needs integers that reading a text does not produce.
struct Case {
  const char* name;
  const char* yaml;
  bool ok;
  const char* expected;  // JSON dump (compared as JSON) or the error text
};

// The ASSERT leaves only this function, so a case with the wrong outcome does not keep the rows
// after it from running.
void check(const Case& c, const BlockOutcome& got) {
  SCOPED_TRACE(c.name);
  // Comes before the parsing below: an error text handed to json::parse would throw, whereas this
  // prints the text that came back.
  ASSERT_EQ(got.ok, c.ok) << got.text;
  // "absent" is not JSON, so both sides are tested for it. When just one of them is "absent", the
  // plain comparison reports a mismatch where parsing would throw. Comparing parsed values makes
  // the order of keys and the spacing in the table irrelevant.
  if (c.ok && got.text != "absent" && std::string_view(c.expected) != "absent") {
    EXPECT_EQ(nlohmann::json::parse(got.text), nlohmann::json::parse(c.expected)) << got.text;
  } else {
    EXPECT_EQ(got.text, c.expected);
  }
}

// `enable` and `extra` appear in each dump, even for `tun: {}`; the other fields appear only when
// set. Null leaves most fields absent but is an error for `enable`. A quoted "true" is a boolean
// for `enable` and a text for `auto-route`. With a tag, the column is that of the scalar behind
// it: in `  enable: !!str true` the tag starts at 11 and the error says 17. Errors from converting
// an unknown value point at its key instead. The hex 0x5DC is 5*256 + 13*16 + 12 = 1500.
const Case kCases[] = {
    // Presence of the block.
    {"missing block", "mixed-port: 1\n", true, "absent"},
    {"null block", "tun: ~\n", true, "absent"},
    {"empty mapping", "tun: {}\n", true, R"({"enable":false,"extra":{}})"},
    {"list value", "tun: [1]\n", false, "line 1 column 6: tun: expected mapping start"},
    {"boolean value", "tun: true\n", false, "line 1 column 6: tun: expected mapping start"},

    // enable: the strict boolean reader on the value itself.
    {"enable true", "tun:\n  enable: true\n", true, R"({"enable":true,"extra":{}})"},
    {"enable quoted TRUE", "tun:\n  enable: \"TRUE\"\n", true, R"({"enable":true,"extra":{}})"},
    {"enable quoted false with blanks", "tun:\n  enable: \" false \"\n", true,
     R"({"enable":false,"extra":{}})"},
    {"enable 1", "tun:\n  enable: 1\n", false,
     "line 2 column 11: tun.enable: invalid boolean (strict mode expects true/false)"},
    {"enable null", "tun:\n  enable: null\n", false,
     "line 2 column 11: tun.enable: invalid boolean (strict mode expects true/false)"},
    {"enable no value", "tun:\n  enable:\n  mtu: 1\n", false,
     "line 2 column 10: tun.enable: invalid boolean (strict mode expects true/false)"},
    {"enable tagged str", "tun:\n  enable: !!str true\n", false,
     "line 2 column 17: tun.enable: invalid boolean"},
    {"enable sequence", "tun:\n  enable: [true]\n", false,
     "line 2 column 11: tun.enable: expected string scalar"},

    // auto-route.
    {"auto-route boolean", "tun:\n  auto-route: true\n", true,
     R"({"enable":false,"auto-route":{"bool":true},"extra":{}})"},
    {"auto-route quoted true is text", "tun:\n  auto-route: \"true\"\n", true,
     R"({"enable":false,"auto-route":{"text":"true"},"extra":{}})"},
    {"auto-route text kept as written", "tun:\n  auto-route: ' Global'\n", true,
     R"({"enable":false,"auto-route":{"text":" Global"},"extra":{}})"},
    {"auto-route null", "tun:\n  auto-route: ~\n", true, R"({"enable":false,"extra":{}})"},
    {"auto-route number", "tun:\n  auto-route: 1\n", false,
     "line 2 column 15: tun.auto-route: data did not match any variant of RawAutoRoute"},
    {"auto-route list", "tun:\n  auto-route: [true]\n", false,
     "line 2 column 15: tun.auto-route: data did not match any variant of RawAutoRoute"},

    // dns-hijack.
    {"dns-hijack single text", "tun:\n  dns-hijack: any:53\n", false,
     "line 2 column 15: tun.dns-hijack: expected sequence start"},
    {"dns-hijack list of one", "tun:\n  dns-hijack: [any:53]\n", true,
     R"({"enable":false,"dns-hijack":["any:53"],"extra":{}})"},
    {"dns-hijack empty list", "tun:\n  dns-hijack: []\n", true,
     R"({"enable":false,"dns-hijack":[],"extra":{}})"},
    {"dns-hijack bad element", "tun:\n  dns-hijack:\n    - any:53\n    - [x]\n", false,
     "line 4 column 7: tun.dns-hijack[1]: expected string scalar"},

    // mtu and udp-timeout.
    {"mtu decimal", "tun:\n  mtu: 1500\n", true, R"({"enable":false,"mtu":1500,"extra":{}})"},
    {"mtu quoted", "tun:\n  mtu: \"1500\"\n", true, R"({"enable":false,"mtu":1500,"extra":{}})"},
    {"mtu hex", "tun:\n  mtu: 0x5DC\n", true, R"({"enable":false,"mtu":1500,"extra":{}})"},
    {"mtu too large", "tun:\n  mtu: 65536\n", false, "line 2 column 8: tun.mtu: invalid u16"},
    {"mtu negative", "tun:\n  mtu: -1\n", false, "line 2 column 8: tun.mtu: invalid u16"},
    {"mtu null", "tun:\n  mtu: null\n", true, R"({"enable":false,"extra":{}})"},
    {"udp-timeout max", "tun:\n  udp-timeout: 18446744073709551615\n", true,
     R"({"enable":false,"udp-timeout":18446744073709551615,"extra":{}})"},
    {"udp-timeout over", "tun:\n  udp-timeout: 18446744073709551616\n", false,
     "line 2 column 16: tun.udp-timeout: invalid u64"},

    // Texts keep their source spelling.
    {"device plain hex", "tun:\n  device: 0x1F\n  outbound-interface: True\n", true,
     R"({"enable":false,"device":"0x1F","outbound-interface":"True","extra":{}})"},
    {"device tagged int", "tun:\n  device: !!int 3\n", false,
     "line 2 column 17: tun.device: cannot deserialize tagged scalar into string"},

    // JSON fields take any form; null leaves them absent.
    {"json fields",
     "tun:\n  stack: 5\n  route-address: [10.0.0.0/8, fd00::/8]\n  strict-route: ~\n  mtu-v6: .nan\n", true,
     R"({"enable":false,"stack":5,"route-address":["10.0.0.0/8","fd00::/8"],"mtu-v6":null,"extra":{}})"},

    // Unknown keys: kept under their own text, sorted; listener-only keys land here.
    {"unknown keys sorted",
     "tun:\n  zeta: 1\n  gso: ~\n  MTU: 9\n  auto_route: true\n  alpha: {b: [1, x], 2: .inf, 1e3: y, true: "
     "z}\n",
     true,
     R"({"enable":false,"extra":{"MTU":9,"alpha":{"1000":"y","2":null,"b":[1,"x"],"true":"z"},"auto_route":true,"gso":null,"zeta":1}})"},
    {"unknown key with null mapping key", "tun:\n  other: {~: 1}\n", false,
     "line 2 column 3: tun: null mapping key"},
    {"unknown key with collection mapping key", "tun:\n  other: {[a]: 1}\n", false,
     "line 2 column 3: tun: non-scalar mapping key"},

    // Keys.
    {"duplicate key plain and quoted", "tun:\n  strict-route: true\n  \"strict-route\": false\n", false,
     "line 3 column 3: tun: duplicate mapping key `strict-route` — distinct YAML scalars read as the same "
     "string"},
    {"null key", "tun:\n  ~: 1\n", false, "line 2 column 3: tun: cannot deserialize null into string"},
};

// Each row is read from its own text, so rows may be added or moved without touching others.
TEST(TunBlock, GoldenCases) {
  for (const Case& c : kCases) check(c, read_tun(c.yaml));
}

// Integers beyond 64 bits never come out of the document text, but a tree
// built otherwise may hold them: the JSON fields and the unknown keys refuse
// them at the integer.
TEST(TunBlock, IntegersBeyondSixtyFourBitsAreRefused) {
  using namespace koru_config::yaml_tree;
  // The map needs a source map, but there is no text behind this tree; the positions in the errors
  // come from the Location given to each node.
  const SourceMap source = SourceMap::build("");
  // The cast comes before the addition: in 64 bits the maximum plus 1 would wrap to 0. The result,
  // 18446744073709551616, is the smallest integer that no longer fits.
  const i128 big = static_cast<i128>(std::numeric_limits<std::uint64_t>::max()) + 1;
  struct Big {
    const char* key;
    const char* message;
  };
  for (const Big& b : {Big{"include-uid", "line 3 column 9: include-uid[0]: JSON number out of range"},
                       Big{"other",
                           "line 3 column 9: other: invalid type: integer `18446744073709551616` as a "
                           "128-bit integer, expected any value"}}) {
    SCOPED_TRACE(b.key);
    YamlMap pairs;
    YamlSeq items;
    items.push_back(YamlNode::integer(big, Location{3, 9}));
    // The unknown key `other` gets the bare integer, while `include-uid` gets it as the first
    // element of a list, which is why its path ends in [0]. `items` is moved from in that branch,
    // so it is built anew on each round.
    pairs.emplace_back(YamlNode::string(b.key, Location{3, 2}),
                       std::string_view(b.key) == "other"
                           ? YamlNode::integer(big, Location{3, 9})
                           : YamlNode::sequence(std::move(items), Location{3, 7}));
    YamlMapAccess map(pairs, source);
    auto tun = koru_config::de_tun_block(map);
    // The error may be asked for only when no value is held, so an accepted integer has to end the
    // test here.
    ASSERT_FALSE(tun.has_value());
    EXPECT_EQ(tun.error().to_string(), b.message);
  }
}

}  // namespace
