// Collection readers and the conventions every block shares: the key walk
// (repeats, key kinds), error placing, the proxies list, sub-rules and a
// listener's users mapping.

#include <gtest/gtest.h>

#include "support/section_dump.hpp"

namespace koru_config {
namespace {

using namespace section_testing;

// Runs short YAML documents through the collection readers and compares what comes out with either
// JSON text or an exact error message. The readers are wrapped first: sequence hands a reader the
// element span plus the source map, while block hands it a key walker over the section's mapping.
// run_cases then takes the table of title, YAML and wanted text together with one wrapped reader.
// Tests that need the structured error, a part of a list or a hand-built node call the readers
// directly, and there the error path starts at the element index because no section name has been
// put in front.
const auto kProxies =
    sequence([](std::span<const YamlNode> e, const SourceMap& s) { return deserialize_proxies(e, s); });
const auto kSubRules = block([](YamlMapAccess& m) { return deserialize_sub_rules(m); });
const auto kUsers = block([](YamlMapAccess& m) { return deserialize_users(m); });
const auto kCors = block([](YamlMapAccess& m) { return deserialize_cors(m); });
const auto kGroups =
    sequence([](std::span<const YamlNode> e, const SourceMap& s) { return deserialize_proxy_groups(e, s); });

TEST(SectionKeyWalk, KeysAndRepeats) {
  // Keys are compared by the text they read as, not by their number: 1 and '1' both give "1" and
  // collide, while 0x10 and 16 are the same number but stay two keys. The error is placed on the
  // second key and the path stops at the mapping. The check is per mapping, so a under a and a
  // under b do not clash.
  const Case cases[] = {
      {"quoted and plain key collide", "logbook:\n  1: a\n  '1': b\n",
       "line 3 column 3: logbook: duplicate mapping key `1` \u2014 distinct YAML scalars read as the same "
       "string"},
      {"0x10 and 16 differ", "logbook:\n  0x10: a\n  16: b\n", R"({"extra":{"0x10":"a","16":"b"}})"},
      {"mapping key", "logbook:\n  ? {a: 1}\n  : x\n", "line 2 column 5: logbook: expected string scalar"},
      {"null key", "logbook:\n  ~: x\n", "line 2 column 3: logbook: cannot deserialize null into string"},
      {"same key in two mappings", "logbook:\n  a: {a: 1}\n  b: {a: 1}\n",
       R"({"extra":{"a":{"a":1},"b":{"a":1}}})"},
  };
  run_cases(cases, block([](YamlMapAccess& m) { return deserialize_logbook(m); }));
}

TEST(SectionKeyWalk, ErrorPlacing) {
  auto doc = yaml_tree::parse_tree("proxy-groups:\n  - {name: a, type: b, url: [x]}\n");
  ASSERT_TRUE(doc);
  auto groups = deserialize_proxy_groups(doc->root.as_map().front().second.as_seq(), doc->source);
  ASSERT_FALSE(groups);
  // The path is held as separate segments, index first and then field name. The section name is
  // absent because the reader was given the sequence itself.
  EXPECT_EQ(groups.error().path, (std::vector<std::string>{"[0]", "url"}));
  ASSERT_TRUE(groups.error().location);
  EXPECT_EQ(groups.error().location->line, 2u);
  // Column 29 is the opening bracket of [x], so the error points at the value and not at its key,
  // which starts at column 24.
  EXPECT_EQ(groups.error().location->column, 29u);
  EXPECT_EQ(groups.error().msg, "expected string scalar");

  // A node without a known location adds no line and column prefix.
  yaml_tree::YamlSeq elements;
  // The element is built in code instead of parsed, so the source map cannot place it and the
  // message begins with the path.
  elements.push_back(YamlNode::string("x"));
  const auto source = yaml_tree::SourceMap::build("");
  auto bad = deserialize_proxy_groups(elements, source);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "[0]: expected mapping start");
}

TEST(ProxiesList, Entries) {
  // Proxy entries have no required key here, so a bare dash reads as an empty entry. A null value
  // such as x stays in the result as null, where proxy groups drop it.
  const Case cases[] = {
      {"entries as written",
       "proxies:\n  - {name: a, type: ss, port: 8388, udp: true, plugin-opts: {mode: tls}, alpn: [h2], x: "
       "~}\n  -\n",
       R"([{"name":"a","type":"ss","port":8388,"udp":true,"plugin-opts":{"mode":"tls"},"alpn":["h2"],"x":null},{}])"},
      {"scalar element", "proxies:\n  - {name: a}\n  - b\n",
       "line 3 column 5: proxies[1]: expected mapping start"},
      {"repeated key", "proxies:\n  - {name: a, name: b}\n",
       "line 2 column 15: proxies[0]: duplicate mapping key `name` \u2014 distinct YAML scalars read as the "
       "same string"},
  };
  run_cases(cases, kProxies);
}

TEST(SubRulesMap, Lists) {
  // Commas inside a flow list split plain text, so DOMAIN,x.com,DIRECT becomes three elements,
  // while the quoted 'MATCH,PROXY' stays one. A null list reads as empty, but a lone string is not
  // wrapped into a list.
  const Case cases[] = {
      {"lists", "sub-rules:\n  a: [DOMAIN,x.com,DIRECT, 'MATCH,PROXY']\n  b: ~\n",
       R"({"a":["DOMAIN","x.com","DIRECT","MATCH,PROXY"],"b":[]})"},
      {"not a list", "sub-rules:\n  a: MATCH\n", "line 2 column 6: sub-rules.a: expected sequence start"},
      {"plain number element keeps spelling", "sub-rules:\n  a: [0x1F]\n", R"({"a":["0x1F"]})"},
  };
  run_cases(cases, kSubRules);
}

TEST(UsersMapping, Pairs) {
  // The kind of the scalar decides, not its text: '123' is a valid name and 123 is not. Passwords
  // follow the same rule, and a bad one is reported at the name's column 3. The doubled "users:
  // users:" is the path followed by the reader's own message, which is why the repeated-name
  // error, raised by the key walk, has it once.
  const Case cases[] = {
      {"document order", "users:\n  zed: a\n  amy: b\n  bob: 'c d'\n",
       R"([["zed","a"],["amy","b"],["bob","c d"]])"},
      {"quoted numeric name", "users:\n  '123': p\n", R"([["123","p"]])"},
      {"numeric name", "users:\n  123: p\n", "line 2 column 3: users: users: username must be a string"},
      {"boolean name", "users:\n  true: p\n", "line 2 column 3: users: users: username must be a string"},
      {"null password", "users:\n  amy:\n",
       "line 2 column 3: users: users: password for 'amy' must be a string"},
      {"numeric password", "users:\n  amy: 1234\n",
       "line 2 column 3: users: users: password for 'amy' must be a string"},
      {"repeated name", "users:\n  amy: a\n  amy: b\n",
       "line 3 column 3: users: duplicate mapping key `amy` \u2014 distinct YAML scalars read as the same "
       "string"},
  };
  run_cases(cases, kUsers);
}

TEST(ListenerSequences, ElementForms) {
  // Only the sequence handling is under test here: each entry shows as its name.
  const auto listeners = [](const YamlNode& node, const SourceMap& source) -> NodeResult {
    // A null section counts as an empty list, so as_seq is reached with a non-null node.
    if (node.is_null()) return json::array();
    auto r = deserialize_listeners(node.as_seq(), source);
    if (!r) return koru_common::fail(std::move(r.error()));
    json names = json::array();
    for (const auto& l : *r) names.push_back(l.name);
    return names;
  };
  // One bad element fails the whole list; the good entry before it is not returned.
  EXPECT_EQ(read_first_key("listeners:\n  - {name: a, type: mixed, port: 7890}\n  - 7891\n", listeners),
            "line 3 column 5: listeners[1]: expected mapping start");
  EXPECT_EQ(read_first_key(
                "listeners:\n  - {name: a, type: mixed, port: 7890}\n  - {name: b, type: socks, port: 1}\n",
                listeners),
            R"(["a","b"])");

  auto doc = yaml_tree::parse_tree("peers:\n  - {public-key: k}\n  -\n  - [x]\n");
  ASSERT_TRUE(doc);
  const auto& peers = doc->root.as_map().front().second.as_seq();
  // The first two elements are read alone so that the malformed third one cannot fail them. The
  // bare dash gives a peer without a public key, which this reader accepts.
  auto two = deserialize_wireguard_peers(std::span(peers).first(2), doc->source);
  // The streamed text is evaluated when the assertion fails, so error() is not called on a result
  // that holds a value.
  ASSERT_TRUE(two) << two.error().to_string();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].public_key, "k");
  EXPECT_FALSE((*two)[1].public_key);
  auto all = deserialize_wireguard_peers(peers, doc->source);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().to_string(), "line 4 column 5: [2]: expected mapping start");
}

TEST(StringLists, Elements) {
  const auto list =
      sequence([](std::span<const YamlNode> e, const SourceMap& s) { return collect_string_list(e, s); });
  // Elements become text exactly as spelled, so 0x1F is not turned into 31 and TRUE keeps its
  // case. A null element is refused here, unlike in lists of mappings, where it can stand for an
  // empty entry.
  const Case cases[] = {
      {"source spelling", "l: [0x1F, 1_000, TRUE, '007', .5]\n", R"(["0x1F","1_000","TRUE","007",".5"])"},
      {"null element", "l:\n  - a\n  - ~\n", "line 3 column 5: l[1]: cannot deserialize null into string"},
      {"nested list", "l: [a, [b]]\n", "line 1 column 8: l[1]: expected string scalar"},
  };
  run_cases(cases, list);
}

// Integers beyond 64 bits do not come out of the YAML reader; readers that
// name them are checked on built nodes.
TEST(WideIntegers, NamedInErrors) {
  // The cast has to come before the shift, since shifting a plain int by 70 bits is undefined. The
  // result, 2 to the power of 70, is the number spelled out in the messages below.
  const yaml_tree::i128 big = static_cast<yaml_tree::i128>(1) << 70;
  const YamlNode node = YamlNode::integer(big);
  EXPECT_EQ(RawControllerCors::read_allow_origins(node).error().msg,
            "invalid type: integer `1180591620717411303424` as a 128-bit integer, expected a sequence of "
            "origin strings");
  EXPECT_EQ(RawControllerCors::read_allow_private_network(node).error().msg,
            "invalid type: integer `1180591620717411303424` as a 128-bit integer, expected a boolean");
  // This reader reports the range and not the number, for large values of either sign; -5 shows
  // that an integer node in range is accepted.
  EXPECT_EQ(RawSubscription::read_last_updated(node).error().msg, "invalid i64");
  EXPECT_EQ(RawSubscription::read_last_updated(YamlNode::integer(-big)).error().msg, "invalid i64");
  EXPECT_EQ(RawSubscription::read_last_updated(YamlNode::integer(-5)).value(), -5);
}

TEST(UsersMapping, CloneKeepsEveryPair) {
  const PairList users{{"amy", "a"}, {"bob", "b"}};
  const PairList copy = clone_pair_list(users);
  EXPECT_EQ(copy, users);
  // Equal contents would also hold for shared storage, so the addresses are compared to show that
  // the copied name has characters of its own.
  EXPECT_NE(copy.front().first.data(), users.front().first.data());
}

}  // namespace
}  // namespace koru_config
