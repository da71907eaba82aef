// The store file's reader over both roads: one table of documents, each read
// from a plain file (a parsed document value) and from inside an envelope
// (JSON text, messages with their position), covering the store document's
// and the profile record's edge cases; then the envelope's own faults, the
// written layout, and random stores that round-trip on both roads.

#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/store_fixture.hpp"
#include "koru_test/peer_process.hpp"
#include "support/files.hpp"
#include "tarvo_profile/store_file.hpp"

namespace {

using namespace tarvo_profile_test;
using koru_test::TempDir;
using tarvo_profile::StoreState;
namespace jr = tarvo_profile::json_record;

// A profile with one member replaced.
std::string profile_with(std::string_view key, std::string_view value) {
  // The ordered document keeps the members in the order of the text, and assigning to a present
  // key leaves it in its place. The value is itself JSON text, so a string needs its own quotes:
  // "null" gives a null, while R"("Manual")" gives a string. Text that does not parse throws here,
  // before any store is read.
  nlohmann::ordered_json p = nlohmann::ordered_json::parse(profile_json("a"));
  p[std::string(key)] = nlohmann::ordered_json::parse(value);
  return p.dump();
}

std::string profile_without(std::initializer_list<std::string_view> keys) {
  // Erasing a key that is not there does nothing in this library, so a misspelled key would leave
  // the profile complete and the case would test nothing.
  nlohmann::ordered_json p = nlohmann::ordered_json::parse(profile_json("a"));
  for (std::string_view k : keys) p.erase(std::string(k));
  return p.dump();
}

// The ten values of the array form, `count` of them.
std::string profile_array(std::size_t count) {
  const nlohmann::ordered_json p = nlohmann::ordered_json::parse(profile_json("a"));
  // The position of a value decides which field it becomes, so this relies on the ordered document
  // yielding the members in their written order. A smaller count cuts values from the end. A
  // larger one repeats values from the front: for 11, the size is 10 and 10 % 10 = 0, so the first
  // value is added again.
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  for (const auto& [k, v] : p.items()) values.push_back(v);
  while (values.size() > count) values.erase(values.size() - 1);
  while (values.size() < count) values.push_back(values[values.size() % 10]);
  return values.dump();
}

// One document with what each road must answer. The two expectations are compared differently: the
// plain message in full, the sealed one as a beginning, because the text reader adds a position
// that the table leaves out. The name appears just in failure output.
struct Case {
  std::string name;
  std::string document;
  std::string plain;   // the whole message from a plain file, or "ok"
  std::string sealed;  // the message's start from inside an envelope ("=" the same as plain)
};

std::vector<Case> cases() {
  // Faults in the document's shape carry this prefix. An unsupported schema version does not, and
  // that difference later decides whether a position is demanded.
  const std::string c = "corrupted profile store: ";
  const std::string ok = "ok";
  // Where the roads differ, the parsed value has lost or changed something the text still shows. A
  // repeated key has already collapsed to its last value, and an eleventh element has been
  // counted, while the text reader stops at it with "trailing characters". Short arrays report the
  // first missing position that has no default: of the three fields that may be absent, one is
  // passed over after two values (2 + 1 = 3) and two after six values (6 + 2 = 8), while nine
  // values simply report 9.
  return {
      {"empty store", store_json(""), ok, "="},
      {"profile without kind, active_node_id, enabled",
       store_json(profile_without({"kind", "active_node_id", "enabled"})), ok, "="},
      {"enabled null", store_json(profile_with("enabled", "null")), c + "invalid type: null, expected a boolean", "="},
      {"name and created_at missing", store_json(profile_without({"name", "created_at"})),
       c + "missing field `name`", "="},
      {"only active missing", store_json(profile_without({"active"})), c + "missing field `active`", "="},
      {"subscription url with an extra key",
       store_json(profile_with("source", R"({"subscription": {"url": "u", "x": 1}})")), ok, "="},
      {"manual with null", store_json(profile_with("source", R"({"manual": null})")), ok, "="},
      {"manual with 1", store_json(profile_with("source", R"({"manual": 1})")),
       c + "invalid type: integer `1`, expected null", "="},
      {"subscription without content", store_json(profile_with("source", R"("subscription")")),
       c + "invalid type: a variant without content, expected a variant with content", "="},
      {"unknown source name", store_json(profile_with("source", R"("Manual")")),
       c + "unknown variant `Manual`, expected one of `local_file`, `manual`, `subscription`, `pasted`", "="},
      {"subscription content as a one-string array",
       store_json(profile_with("source", R"({"subscription": ["u"]})")),
       c + "invalid type: sequence, expected a variant with content", ok},
      {"subscription content an empty array", store_json(profile_with("source", R"({"subscription": []})")),
       c + "invalid type: sequence, expected a variant with content",
       c + "invalid length 0, expected the subscription source with 1 element"},
      {"subscription content a string", store_json(profile_with("source", R"({"subscription": "u"})")),
       c + "invalid type: string \"u\", expected a variant with content",
       c + "invalid type: string \"u\", expected the subscription source"},
      {"subscription without url", store_json(profile_with("source", R"({"subscription": {}})")),
       c + "missing field `url`", "="},
      {"kind with a capital", store_json(profile_with("kind", R"("Subscription")")),
       c + "unknown variant `Subscription`, expected `local` or `subscription`", "="},
      {"kind as an object with null", store_json(profile_with("kind", R"({"subscription": null})")), ok, "="},
      {"date without time", store_json(profile_with("updated_at", R"("2024-05-01")")),
       c + "premature end of input", "="},
      {"text after the offset", store_json(profile_with("updated_at", R"("2024-05-01T00:00:00Zx")")),
       c + "trailing input", "="},
      {"month 13", store_json(profile_with("created_at", R"("2024-13-01T00:00:00Z")")),
       c + "input is out of range", "="},
      {"time stamp a number", store_json(profile_with("created_at", "5")),
       c + "invalid type: integer `5`, expected an RFC 3339 formatted date and time string", "="},
      {"ten values", store_json(profile_array(10)), ok, "="},
      {"nine values", store_json(profile_array(9)), c + "invalid length 9, expected a profile with 10 elements", "="},
      {"two values", store_json(profile_array(2)), c + "invalid length 3, expected a profile with 10 elements", "="},
      {"six values", store_json(profile_array(6)), c + "invalid length 8, expected a profile with 10 elements", "="},
      {"eleven values", store_json(profile_array(11)),
       c + "invalid length 11, expected fewer elements in array", c + "trailing characters"},
      {"profile a number", store_json("5"), c + "invalid type: integer `5`, expected a profile", "="},
      {"profiles not a list", R"({"schema_version": 1, "profiles": {}, "active_nodes": {}})",
       c + "invalid type: map, expected a sequence", "="},
      {"schema 0", R"({"schema_version": 0, "profiles": [], "active_nodes": {}})",
       "unsupported schema version 0; supported up to 1", "="},
      {"schema 2", R"({"schema_version": 2, "profiles": [], "active_nodes": {}})",
       "unsupported schema version 2; supported up to 1", "="},
      {"schema negative", R"({"schema_version": -1, "profiles": [], "active_nodes": {}})",
       c + "invalid value: integer `-1`, expected a 32-bit unsigned integer", "="},
      {"schema above 32 bits", R"({"schema_version": 4294967296, "profiles": [], "active_nodes": {}})",
       c + "invalid value: integer `4294967296`, expected a 32-bit unsigned integer", "="},
      {"schema with a fraction", R"({"schema_version": 1.5, "profiles": [], "active_nodes": {}})",
       c + "invalid type: floating point `1.5`, expected a 32-bit unsigned integer", "="},
      {"no active_nodes", R"({"schema_version": 1, "profiles": []})", c + "missing field `active_nodes`", "="},
      {"active_nodes a list", R"({"schema_version": 1, "profiles": [], "active_nodes": []})",
       c + "invalid type: sequence, expected a map", "="},
      {"active node a number", R"({"schema_version": 1, "profiles": [], "active_nodes": {"a": 5}})",
       c + "invalid type: integer `5`, expected a string", "="},
      {"active profile a number", R"({"schema_version": 1, "profiles": [], "active_profile_id": 5, "active_nodes": {}})",
       c + "invalid type: integer `5`, expected a string", "="},
      {"document a string", R"("x")", c + "invalid type: string \"x\", expected the store document", "="},
      {"document as four values", R"([1, [], "a", {}])", ok, "="},
      {"document as three values", R"([1, [], null])",
       c + "invalid length 3, expected the store document with 4 elements", "="},
      {"document as five values", R"([1, [], null, {}, 1])",
       c + "invalid length 5, expected fewer elements in array", c + "trailing characters"},
      {"repeated top-level key",
       R"({"schema_version": 1, "profiles": [], "active_nodes": {}, "schema_version": 1})", ok,
       c + "duplicate field `schema_version`"},
      {"repeated id", store_json(R"({"id": "a", )" + profile_json("b").substr(1)), ok,
       c + "duplicate field `id`"},
      {"enc without ct stays plain",
       R"({"schema_version": 1, "profiles": [], "active_nodes": {}, "enc": 1})", ok, "="},
  };
}

TEST(StoreFileReader, OneTableOverBothRoads) {
  TempDir dir;
  const FixedKey key;
  for (const Case& k : cases()) {
    // "=" is resolved before the comparison, so the checks below see a real message or "ok".
    const std::string sealed = k.sealed == "=" ? k.plain : k.sealed;
    // The whole message must match, which also proves that a plain file's shape faults are
    // reported without a position.
    EXPECT_EQ(read_back(dir.path() / "profiles.json", k.document, Road::Plain, key), k.plain) << k.name;
    const std::string from_text = read_back(dir.path() / "profiles.json", k.document, Road::Sealed, key);
    EXPECT_TRUE(from_text.starts_with(sealed)) << k.name << ": " << from_text;
    // Documents that are accepted and unsupported schema versions carry no position, so the line
    // and column are demanded of shape faults alone.
    if (sealed.starts_with("corrupted")) {
      EXPECT_NE(from_text.find(" at line "), std::string::npos) << k.name << ": " << from_text;
      EXPECT_NE(from_text.find(" column "), std::string::npos) << k.name << ": " << from_text;
    }
  }
}

TEST(StoreFileReader, WhatEachRoadKeeps) {
  TempDir dir;
  const FixedKey key;
  // A plain file: the last of two ids counts.
  spill(dir.path() / "p.json", store_json(R"({"id": "a", )" + profile_json("b").substr(1)));
  // The file is plain although a key is passed. The reader goes by the content and reports what it
  // found through `plain`, which is how a caller can tell that the file was not sealed.
  auto plain = tarvo_profile::read_store_file(dir.path() / "p.json", &key);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->plain);
  // Cutting the first character of profile_json("b") removes its opening brace, so the spilled
  // profile starts with the id "a" and then repeats the key with "b".
  EXPECT_EQ(plain->state.profiles.at(0).id, "b");
  // Absent kind, node id and enabled take their values; an offset goes to UTC.
  nlohmann::ordered_json p = nlohmann::ordered_json::parse(profile_json("a", "2024-05-01 08:00:00 +08:00"));
  // The members are erased rather than set to null because the two differ: an absent `enabled`
  // takes its default, while the table above shows null refused as not a boolean.
  p.erase("kind");
  p.erase("active_node_id");
  p.erase("enabled");
  // The one-element array form of a subscription is accepted from JSON text but refused from a
  // parsed document, so this half of the test has to go through an envelope.
  p["source"] = nlohmann::ordered_json::parse(R"({"subscription": ["u"]})");
  spill(dir.path() / "s.json", tarvo_profile::Envelope::seal(*key.key(), store_json(p.dump()))->to_json());
  // The same key object seals and opens. Sealing was done on the document's text directly, without
  // the store writer, because the writer would have filled in the members that were just erased.
  auto sealed = tarvo_profile::read_store_file(dir.path() / "s.json", &key);
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_FALSE(sealed->plain);
  const auto& got = sealed->state.profiles.at(0);
  // An absent kind becomes Local even beside a subscription source; it is not worked out from the
  // source.
  EXPECT_EQ(got.kind, tarvo_profile::ProfileKind::Local);
  EXPECT_EQ(got.active_node_id, std::nullopt);
  EXPECT_TRUE(got.enabled);
  EXPECT_EQ(got.source, tarvo_profile::ProfileSource::subscription("u"));
  // 08:00 at an offset of +08:00 is 00:00 UTC. The input also has a space in place of the "T", and
  // the formatted result comes out in the one canonical form.
  EXPECT_EQ(tarvo_profile::rfc3339::format(got.created_at), "2024-05-01T00:00:00Z");
  // Without a key the writer returns plain text, so the members can be looked up in it. The
  // defaults taken while reading are written out explicitly, and a later read no longer depends on
  // them.
  auto text = tarvo_profile::store_file_text(sealed->state, nullptr);
  ASSERT_TRUE(text);
  for (const char* key_text : {"\"kind\": \"local\"", "\"active_node_id\": null", "\"enabled\": true",
                               "\"created_at\": \"2024-05-01T00:00:00Z\""})
    EXPECT_NE(text->find(key_text), std::string::npos) << key_text;
}

TEST(StoreFileReader, EnvelopeFaultsAndTheMissingKey) {
  TempDir dir;
  const FixedKey key;
  const auto file = dir.path() / "profiles.json";
  // Having both `enc` and `ct` makes a document an envelope, whatever their types: two nulls are
  // reported as a bad envelope and not as a store with missing fields. The version and algorithm
  // cases have an empty nonce and ciphertext and still get their own messages, so both checks come
  // before those members are used. The algorithm name is compared with its case.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"enc": 1, "ct": "", "nonce": ""})", "corrupted profile store: 密文信封格式非法: missing field `alg`"},
      {R"({"enc": "1", "alg": "AES-256-GCM", "nonce": "", "ct": ""})",
       "corrupted profile store: 密文信封格式非法: invalid type: string \"1\", expected a 32-bit unsigned integer"},
      {R"({"enc": 2, "alg": "AES-256-GCM", "nonce": "", "ct": ""})", "crypto error: 不支持的信封版本 2"},
      {R"({"enc": 1, "alg": "aes-256-gcm", "nonce": "", "ct": ""})", "crypto error: 不支持的算法 aes-256-gcm"},
      // A parsed value reports the first fault in the keys' byte order: "ct" before "enc".
      {R"({"enc": null, "ct": null})",
       "corrupted profile store: 密文信封格式非法: invalid type: null, expected a string"},
      {"{\"schema_version\": 1,", "corrupted profile store: "},
      {"{} x", "corrupted profile store: trailing characters at line 1 column 4"},
  };
  // The expectations are beginnings, since the text cut short is checked for its prefix alone and
  // the parser's own wording may follow. The last case does fix a position: in "{} x" the braces
  // are columns 1 and 2, the space is 3, and the stray "x" is column 4.
  for (const auto& [text, message] : cases) {
    spill(file, text);
    auto read = tarvo_profile::read_store_file(file, &key);
    ASSERT_FALSE(read) << text;
    EXPECT_TRUE(read.error().message().starts_with(message)) << text << ": " << read.error().message();
  }
  spill(file, R"({"enc": 1, "ct": ""})");
  // This envelope also lacks `alg` and `nonce`, yet the missing key is what gets reported. The key
  // is asked for before the other members are checked, so a user without a key is told about the
  // key and not about the format.
  auto no_key = tarvo_profile::read_store_file(file, nullptr);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(), "crypto error: 配置文件已加密，但当前未提供密钥");
  EXPECT_EQ(slurp(file), R"({"enc": 1, "ct": ""})") << "reading never touches the file";
  // Another key: the one message.
  spill(file, tarvo_profile::Envelope::seal(*FixedKey(1).key(), store_json(""))->to_json());
  // The authentication check fails in the same way for a wrong key and for changed data, so one
  // message has to name both causes.
  EXPECT_EQ(tarvo_profile::read_store_file(file, &key).error().message(),
            "crypto error: 解密失败：密钥不匹配或数据已被篡改");
  // For this reader an absent file is an Io error. Treating it as an empty store is left to
  // ProfileStore::load, so the kind has to stay distinguishable from damaged content.
  EXPECT_EQ(tarvo_profile::read_store_file(dir.path() / "none.json", &key).error().kind,
            tarvo_profile::StoreError::Kind::Io);
}

TEST(StoreFileWriter, EmptyStoreIsSixLinesAndASealedFileSix) {
  const StoreState empty;
  // The empty collections stay on their line and no newline follows the last brace. The exact text
  // matters because other tests compare saved files byte for byte.
  EXPECT_EQ(*tarvo_profile::store_file_text(empty, nullptr),
            "{\n  \"schema_version\": 1,\n  \"profiles\": [],\n  \"active_profile_id\": null,\n  \"active_nodes\": {}\n}");
  const FixedKey key;
  const std::string sealed = *tarvo_profile::store_file_text(empty, &key);
  // Five newlines make six lines, since the last one has no newline: two braces and one line for
  // each of the four members.
  EXPECT_EQ(std::count(sealed.begin(), sealed.end(), '\n'), 5);
  // The nonce and ciphertext change with every sealing, so just the fixed beginning and end can be
  // compared.
  EXPECT_TRUE(sealed.starts_with("{\n  \"enc\": 1,\n  \"alg\": \"AES-256-GCM\",\n  \"nonce\": \""));
  EXPECT_TRUE(sealed.ends_with("\"\n}"));
}

// Random stores: written, then read back from a plain file and from inside an
// envelope, equal to what was written; writing again gives the same text.
TEST(StoreFileWriter, RandomStoresRoundTripOnBothRoads) {
  TempDir dir;
  const FixedKey key;
  // The seed is fixed and the numbers are reduced with % instead of a standard distribution, whose
  // results may differ between libraries. A failing round therefore comes back on the next run.
  std::mt19937_64 rng(20240501);
  // Gives 0 to n - 1; n must not be 0, as that would divide by zero.
  const auto pick = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };
  // These are the texts that need care in JSON: empty, multi-byte, quotes and backslash,
  // whitespace escapes and bare control characters. Several calls below use pick(6), so a text
  // added here is not reached by them until that number grows too.
  const std::string texts[] = {"", "a", "名前 ✓", "quote \" and \\ backslash", "tab\tnew\nline", "\x01\x1f"};
  for (int round = 0; round < 30; ++round) {
    StoreState s;
    const std::size_t n = pick(4);
    for (std::size_t i = 0; i < n; ++i) {
      tarvo_profile::Profile p = make_profile(fmt::format("id-{}-{}", round, i));
      p.name = texts[pick(std::size(texts))];
      p.kind = pick(2) ? tarvo_profile::ProfileKind::Local : tarvo_profile::ProfileKind::Subscription;
      // The cast relies on the source kinds being numbered 0 to 3 without gaps.
      p.source.kind = static_cast<tarvo_profile::ProfileSource::Kind>(pick(4));
      // The url is filled in for a subscription alone. Another source has no place for it in the
      // file, so a url set there would be gone after reading and the comparison of whole states
      // would fail.
      p.source.url = p.source.kind == tarvo_profile::ProfileSource::Kind::Subscription ? texts[pick(6)] : "";
      p.active = pick(2);
      if (pick(2)) p.active_node_id = texts[pick(6)];
      p.enabled = pick(2);
      // The seconds run from -62,000,000,000 to -54,000,000,001, which is roughly the years 5 to
      // 258. That exercises times before 1970 and years that need leading zeros. About one time
      // stamp in four has no fraction, and the others take an arbitrary number of nanoseconds.
      p.created_at = {static_cast<std::int64_t>(rng() % 8'000'000'000) - 62'000'000'000,
                      static_cast<std::uint32_t>(pick(4) == 0 ? 0 : rng() % 1'000'000'000)};
      // Fractions of 0, 0.1 or 0.2 seconds cover trailing zeros. With a step of 0 seconds the
      // update may even lie before the creation, and the reader must keep it as it is.
      p.updated_at = {p.created_at.seconds + static_cast<std::int64_t>(pick(1000)),
                      static_cast<std::uint32_t>(pick(3) * 100'000'000)};
      s.profiles.push_back(std::move(p));
    }
    if (pick(2)) s.active_profile_id = texts[pick(6)];
    // The counter is added to the key so that two entries stay apart even when the same text is
    // picked twice: "a" gives "a2" and "a1". These keys name no profile in the store, which shows
    // that the file layer keeps them without checking.
    for (std::size_t i = pick(3); i > 0; --i) s.active_nodes[texts[pick(6)] + std::to_string(i)] = texts[pick(6)];

    // The plain text serves twice: as the file for the plain road, and as the reference for the
    // text written again after the sealed road.
    const std::string text = *tarvo_profile::store_file_text(s, nullptr);
    spill(dir.path() / "plain.json", text);
    auto plain = tarvo_profile::read_store_file(dir.path() / "plain.json", &key);
    ASSERT_TRUE(plain) << plain.error().message() << "\n" << text;
    EXPECT_EQ(plain->state, s);
    spill(dir.path() / "sealed.json", *tarvo_profile::store_file_text(s, &key));
    auto sealed = tarvo_profile::read_store_file(dir.path() / "sealed.json", &key);
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(sealed->state, s);
    // The state has been sealed, opened and parsed by now. Getting the same bytes shows that the
    // writer's output depends on the state alone and not on the road it came by.
    EXPECT_EQ(*tarvo_profile::store_file_text(sealed->state, nullptr), text);
  }
}

}  // namespace

namespace {

// The written layout against a golden file; the same document with its keys
// in another order (and a key the reader skips) reads to the same store and
// is written back in declared order.
TEST(StoreFileWriter, GoldenLayoutAndDeclaredOrder) {
  // The path is relative, so the test has to run from the folder that contains `golden`.
  const std::string golden = slurp("golden/store_plain.json");
  // Stops with a clear failure when there is no golden text, before it is compared or parsed.
  ASSERT_FALSE(golden.empty());
  StoreState s;
  tarvo_profile::Profile p = make_profile("sub-1", "2024-05-01T00:00:00Z");
  p.name = "机场 \"A\"";
  p.source = tarvo_profile::ProfileSource::subscription("https://sub.example.test/api?token=t");
  // A fraction that ends in zeros: the golden text fixes how it is written, and the comparison
  // after reading shows that no digit is lost.
  p.updated_at.nanos = 123'456'700;
  s.profiles.push_back(p);
  s.active_profile_id = "sub-1";
  s.active_nodes["sub-1"] = "node-7";
  EXPECT_EQ(*tarvo_profile::store_file_text(s, nullptr), golden);

  nlohmann::json shuffled = nlohmann::json::parse(golden);  // keys in byte order
  // One unknown key goes inside a profile and one at the top level, so skipping is tested at both
  // depths.
  shuffled["profiles"][0]["unknown_key"] = {1, 2};
  shuffled["later_key"] = "skipped";
  // Compact and indented forms of one document must read alike, so whitespace has no influence
  // either.
  for (const std::string& text : {shuffled.dump(), shuffled.dump(3)}) {
    auto read = tarvo_profile::read_store_text(text, nullptr);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->state, s);
    // The unknown keys are missing from the golden text: a read followed by a write drops them
    // instead of carrying them along.
    EXPECT_EQ(*tarvo_profile::store_file_text(read->state, nullptr), golden);
  }
}

}  // namespace

namespace {

// The envelope as written is read without a document of the whole file; the
// same envelope with an escape in "alg" (the same text) goes the general
// road. Both give the same answer, whatever the members.
TEST(StoreFileReader, QuickAndGeneralEnvelopeRoadsAgree) {
  const FixedKey key;
  const auto sealed = tarvo_profile::Envelope::seal(*key.key(), store_json(profile_json("a")));
  ASSERT_TRUE(sealed);
  const std::string n = sealed->nonce, ct = sealed->ct;
  // `$ALG` marks where each road's spelling of the algorithm goes. The rows vary one thing each,
  // among them a repeated `ct`, a version of 2^32 (one more than 32 bits hold), a leading zero, a
  // fraction, a missing nonce and one of the wrong type. No expected message is listed, because
  // the rule under test is agreement between the roads and not a certain wording.
  const std::vector<std::string> bodies = {
      fmt::format(R"("enc": 1, "alg": "$ALG", "nonce": "{}", "ct": "{}")", n, ct),
      fmt::format(R"("ct": "AAAA", "enc": 1, "alg": "$ALG", "nonce": "{}", "ct": "{}", "x": 7)", n, ct),
      fmt::format(R"("enc": 2, "alg": "$ALG", "nonce": "{}", "ct": "{}")", n, ct),
      fmt::format(R"("enc": 4294967296, "alg": "$ALG", "nonce": "{}", "ct": "{}")", n, ct),
      fmt::format(R"("enc": 01, "alg": "$ALG", "nonce": "{}", "ct": "{}")", n, ct),
      fmt::format(R"("enc": 1.0, "alg": "$ALG", "nonce": "{}", "ct": "{}")", n, ct),
      fmt::format(R"("enc": "1", "alg": "$ALG", "nonce": "{}", "ct": "{}")", n, ct),
      fmt::format(R"("enc": 1, "alg": "$ALG", "ct": "{}")", ct),
      fmt::format(R"("enc": 1, "alg": "$ALG", "nonce": 5, "ct": "{}")", ct),
      fmt::format(R"("enc": 1, "alg": "$ALG", "nonce": "{}", "ct": "{}Zh==")", n, ct),
  };
  // Reduces a read to one string, so that success and each different failure can be compared
  // directly.
  const auto answer = [&](std::string text) {
    auto read = tarvo_profile::read_store_text(text, &key);
    return read ? "ok" : read.error().message();
  };
  for (const std::string& body : bodies) {
    // `general` is copied before either replacement, so both start from the same text. Each body
    // has to contain the marker: without it find returns npos and replace throws.
    std::string quick = "{" + body + "}", general = quick;
    quick.replace(quick.find("$ALG"), 4, "AES-256-GCM");
    general.replace(general.find("$ALG"), 4, "AES\\u002d256-GCM");
    EXPECT_EQ(answer(quick), answer(general)) << quick.substr(0, 80);
  }
  // Agreement alone would also hold if both roads refused everything. This line ties the unchanged
  // envelope to success.
  EXPECT_EQ(answer(sealed->to_json()), "ok");
}

}  // namespace
