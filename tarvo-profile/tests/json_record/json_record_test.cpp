// The record reader on both roads and the writer, over small records that
// use every kind of field the description knows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <tarvo_profile/json_record.hpp>

#include "support/read_messages.hpp"

namespace jr = tarvo_profile::json_record;

namespace {

// The order must match the names in the Enum description below, which are matched to the
// enumerators by position.
enum class Color { Red, Green, Blue };

struct Login {
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool operator==(const Login&) const = default;
};

struct Extra {
  std::vector<std::string> tags;
  bool operator==(const Extra&) const = default;
};

// Has a member for each way a field can be described: required, optional, defaulted with and
// without a maker, and object only. The defaulted comparison lets a test check a whole round trip
// at once.
struct Sample {
  std::string id;
  std::uint16_t port = 0;
  bool enabled = false;
  std::optional<std::string> note;
  Login login;
  Color color = Color::Red;
  std::optional<std::uint64_t> interval;
  std::optional<Extra> extra;
  bool operator==(const Sample&) const = default;
};

// `kind` is the position of the variant in the union's list: 0 is none, 1 trojan, 2 snell. Members
// that the chosen variant does not list keep their initial values.
struct Creds {
  int kind = 0;
  std::string password;
  std::optional<std::uint8_t> version;
  std::optional<std::string> host;
  bool operator==(const Creds&) const = default;
};

struct Holder {
  std::optional<Creds> creds;
  std::map<std::string, std::string> names;
  // Differs from the 0.25 that the record's maker gives, so a test can tell the maker's value from
  // this initial one.
  double rate = 0;
  bool operator==(const Holder&) const = default;
};

// A variant with content: {"subscription": {"url": ..}} beside plain names.
struct Source {
  // An index into the codec's `names`. Index 2, subscription, is the one that carries a `url`; for
  // the others it stays empty.
  std::size_t kind = 0;
  std::string url;
  bool operator==(const Source&) const = default;
};
// Describes the object inside the subscription variant, so that the ordinary record reader can
// check its keys while Source itself stays flat.
struct SubscriptionUrl {
  std::string url;
};
enum class Kind { Local, Subscription };

struct Profile {
  Source source;
  Kind kind = Kind::Local;
};

}  // namespace

template <>
struct jr::Record<SubscriptionUrl> {
  static constexpr std::string_view expecting = "the subscription source";
  static constexpr auto fields = std::make_tuple(required("url", &SubscriptionUrl::url));
};
// Written by hand because a Source is neither a plain record nor a plain enum: three of its names
// stand alone and one wraps an object.
template <>
struct jr::Codec<Source> {
  static constexpr std::array<std::string_view, 4> names{"local_file", "manual", "subscription", "pasted"};
  // Runs parallel to `names`; the third entry marks subscription as the variant with content. A
  // change to one array needs the same change in the other and in the index tested by write().
  static constexpr std::array<bool, 4> with_content{false, false, true, false};
  static jr::Read<Source> read(jr::Value v) {
    Source s;
    // read_variant finds the name and passes the content to this callback, which stores the url in
    // `s` by reference. The index argument goes unused because a single variant has content. The
    // chosen index comes back as the result and is stored after the error check.
    auto kind = jr::read_variant(v, names, with_content, [&](std::size_t, jr::Value content) -> jr::Read<void> {
      auto url = jr::read_value<SubscriptionUrl>(content);
      if (!url) return koru_common::fail(std::move(url.error()));
      s.url = std::move(url->url);
      return {};
    });
    if (!kind) return koru_common::fail(std::move(kind.error()));
    s.kind = *kind;
    return s;
  }
  static void write(jr::Writer& w, const Source& s) {
    // The index is used without a range check, so `s.kind` must be below 4.
    if (s.kind != 2) return w.string(names[s.kind]);
    w.begin_object();
    w.key("subscription");
    jr::write_value(w, SubscriptionUrl{s.url});
    w.end_object();
  }
};
template <>
struct jr::Enum<Kind> {
  static constexpr std::array<std::string_view, 2> names{"local", "subscription"};
};
template <>
struct jr::Record<Profile> {
  static constexpr std::string_view expecting = "a profile";
  // `kind` may be missing from the input, while a missing `source` is an error.
  static constexpr auto fields = std::make_tuple(required("source", &Profile::source), defaulted("kind", &Profile::kind));
};

template <>
struct jr::Enum<Color> {
  // In the order of the enumerators: Color::Blue, the third, is written as `blue`.
  static constexpr std::array<std::string_view, 3> names{"red", "green", "blue"};
};
template <>
struct jr::Record<Login> {
  static constexpr std::string_view expecting = "the login";
  static constexpr auto fields =
      std::make_tuple(optional("username", &Login::username), optional("password", &Login::password));
};
template <>
struct jr::Record<Extra> {
  static constexpr std::string_view expecting = "the extras";
  static constexpr auto fields = std::make_tuple(required("tags", &Extra::tags));
};
template <>
struct jr::Record<Sample> {
  static constexpr std::string_view expecting = "a sample";
  // The order of this list is the key order when writing, the position of each value when a sample
  // is given as an array, and the order in which missing fields are reported: `{}` names `id`.
  // Because `extra` is object only, an array holds at most seven elements although there are eight
  // fields.
  static constexpr auto fields = std::make_tuple(
      required("id", &Sample::id), required("port", &Sample::port), required("enabled", &Sample::enabled),
      optional("note", &Sample::note), defaulted("login", &Sample::login), required("color", &Sample::color),
      defaulted("interval", &Sample::interval, [] { return std::optional<std::uint64_t>(); }), defaulted("extra", &Sample::extra).object_only());
};
template <>
struct jr::Union<Creds> {
  static constexpr std::string_view expecting = "Creds";
  static constexpr std::string_view tag = "type";
  // The position in this tuple is the index that index() and set_index() exchange with
  // `Creds::kind`. Each variant lists just its own fields, so a `password` under `none` is an
  // unknown key and is skipped, whatever its type.
  static constexpr auto variants = std::make_tuple(
      variant<Creds>("none", "the None creds"),
      variant<Creds>("trojan", "the Trojan creds", required("password", &Creds::password)),
      variant<Creds>("snell", "the Snell creds", required("password", &Creds::password),
                     optional("version", &Creds::version), defaulted("host", &Creds::host)));
  static std::size_t index(const Creds& c) { return static_cast<std::size_t>(c.kind); }
  static void set_index(Creds& c, std::size_t i) { c.kind = static_cast<int>(i); }
};
template <>
struct jr::Record<Holder> {
  static constexpr std::string_view expecting = "a holder";
  // The maker supplies 0.25 when `rate` is absent.
  static constexpr auto fields = std::make_tuple(defaulted("creds", &Holder::creds), defaulted("names", &Holder::names),
                                                 defaulted("rate", &Holder::rate, [] { return 0.25; }));
};

namespace {

using tarvo_profile::test::parsed_message;
using tarvo_profile::test::text_message;

struct Case {
  const char* input;
  const char* text;    // the message from text ("" = reads)
  const char* parsed;  // from a parsed value; nullptr = the text's without its position
};

std::string strip_position(std::string m) {
  if (auto at = m.rfind(" at line "); at != std::string::npos) m.resize(at);
  return m;
}

// Runs every case through the text reader, and through the parsed value where there is one. The
// readers are passed in as functions so that each test can bind its own record type.
void check_table(const std::vector<Case>& cases, auto read_text, auto read_parsed) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_text(c.input), c.text);
    // Text that is not JSON has no parsed value to read, so those cases check the text road alone.
    const bool parses = nlohmann::json::accept(c.input);
    if (parses) {
      // An empty `parsed` is not the same as a null one: it says that the parsed road reads a
      // value which the text road may refuse.
      EXPECT_EQ(read_parsed(c.input), c.parsed ? std::string(c.parsed) : strip_position(c.text));
    }
  }
}

// Positions point at the last character of the offending token. In `{"id":"a","id":"b",...}` the
// second key fills columns 11 to 14, so the duplicate is reported at 14; in `{"id":null}` the null
// ends at column 10. The parsed road accepts such duplicates, since nlohmann has already merged
// them into one key.
TEST(JsonRecord, ReadsRecordsOnBothRoads) {
  // In an array, the length in a message is the index of the first required element that is
  // missing. `["a",1,true,null]` has four elements, but `login` at index 4 has a default and is
  // passed over, so the missing `color` at index 5 gives length 5. Six elements are enough,
  // because `interval` has a default too. With eight, the text reader stops at the eighth element,
  // while the parsed road knows the full count and reports length 8.
  const std::vector<Case> cases = {
      {R"({"id":"a","port":1,"enabled":true,"color":"red"})", "", nullptr},
      {R"({"id":"a","port":1,"enabled":true,"color":{"green":null},"x":{"deep":[1,{"y":2}]}})", "", nullptr},
      {R"({})", "missing field `id` at line 1 column 2", nullptr},
      {R"({"port":1,"enabled":true,"color":"red"})", "missing field `id` at line 1 column 39", nullptr},
      {R"({"id":"a","enabled":true})", "missing field `port` at line 1 column 25", nullptr},
      {R"({"id":"a","id":"b","port":1,"enabled":true,"color":"red"})", "duplicate field `id` at line 1 column 14",
       ""},
      {R"({"id":"a","port":1,"port":1,"enabled":true,"color":"red"})",
       "duplicate field `port` at line 1 column 25", ""},
      {R"({"id":1})", "invalid type: integer `1`, expected a string at line 1 column 7", nullptr},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10", nullptr},
      {R"({"id":"a","port":65536})",
       "invalid value: integer `65536`, expected a 16-bit unsigned integer at line 1 column 22", nullptr},
      {R"({"id":"a","port":-1})",
       "invalid value: integer `-1`, expected a 16-bit unsigned integer at line 1 column 19", nullptr},
      {R"({"id":"a","port":443.0})",
       "invalid type: floating point `443.0`, expected a 16-bit unsigned integer at line 1 column 22", nullptr},
      {R"({"id":"a","port":4.43e2})",
       "invalid type: floating point `443.0`, expected a 16-bit unsigned integer at line 1 column 23", nullptr},
      {R"({"id":"a","port":"443"})",
       "invalid type: string \"443\", expected a 16-bit unsigned integer at line 1 column 22", nullptr},
      {R"({"id":"a","port":1,"enabled":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 35", nullptr},
      {R"({"id":"a","port":1,"enabled":true,"color":"red","login":null})",
       "invalid type: null, expected the login at line 1 column 60", nullptr},
      {R"({"id":"a","port":1,"enabled":true,"color":"red","interval":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected a 64-bit unsigned integer at line 1 column "
       "79",
       nullptr},
      {R"({"id":"a","port":1,"enabled":true,"color":"Red"})",
       "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 47", nullptr},
      {R"({"id":"a","port":1,"enabled":true,"color":{"red":1}})",
       "invalid type: integer `1`, expected null at line 1 column 50", nullptr},
      {R"({"id":"a","port":1,"enabled":true,"color":{}})", "expected a variant name at line 1 column 44",
       "invalid value: map, expected map with a single key"},
      {R"({"id":"a","port":1,"enabled":true,"color":{"red":null,"blue":null}})",
       "expected `}` at line 1 column 60", "invalid value: map, expected map with a single key"},
      {R"({"id":"a","port":1,"enabled":true,"color":7})",
       "expected a variant name or an object at line 1 column 43",
       "invalid type: integer `7`, expected string or map"},
      {R"("a")", "invalid type: string \"a\", expected a sample at line 1 column 3", nullptr},
      {R"([])", "invalid length 0, expected a sample with 7 elements at line 1 column 2", nullptr},
      {R"(["a",1,true,null])", "invalid length 5, expected a sample with 7 elements at line 1 column 17", nullptr},
      {R"(["a",1,true,null,{},"red"])", "", nullptr},
      {R"(["a",1,true,null,{},"red",null])", "", nullptr},
      {R"(["a",1,true,null,{},"red",null,{"tags":[]}])", "trailing characters at line 1 column 32",
       "invalid length 8, expected fewer elements in array"},
      // the first fault in text order, or in byte order of the keys
      {R"({"port":"x","id":5})", "invalid type: string \"x\", expected a 16-bit unsigned integer at line 1 column 11",
       "invalid type: integer `5`, expected a string"},
      // a later syntax fault does not hide an earlier one
      {R"({"id":5,"port":)", "invalid type: integer `5`, expected a string at line 1 column 7", nullptr},
      {R"({"id":"a","id":)", "duplicate field `id` at line 1 column 14", nullptr},
      {R"({"id":"a","port":1,"enabled":true,"color":"red"} x)", "trailing characters at line 1 column 50",
       nullptr},
      {R"({"id":"a","port":1)", "EOF while parsing an object at line 1 column 18", nullptr},
      {R"({"id":"a","x":[1,2)", "EOF while parsing a list at line 1 column 18", nullptr},
      {"{\n  \"id\": \"a\",\n  \"port\": true\n}",
       "invalid type: boolean `true`, expected a 16-bit unsigned integer at line 3 column 14", nullptr},
      {"", "EOF while parsing a value at line 1 column 0", nullptr},
      {R"({"id":"a","port":1e400})", "number out of range at line 1 column 22", nullptr},
      {R"({"id":"a\x"})", "invalid escape at line 1 column 10", nullptr},
      {"{\"id\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9",
       nullptr},
      {"{\"id\":\"a\xff\"}", "invalid unicode code point at line 1 column 9", nullptr},
      {R"({"id" 1})", "expected `:` at line 1 column 7", nullptr},
      {R"({"id":"a" "port":1})", "expected `,` or `}` at line 1 column 16", nullptr},
      {R"({1:2})", "key must be a string at line 1 column 2", nullptr},
      {R"({"id":tru})", "expected value at line 1 column 10", nullptr},
  };
  // The roads can also differ in which fault they meet first. For `{"port":"x","id":5}` the text
  // reader reports `port`, which is written first; the parsed object holds its keys in byte order,
  // so `id` is reported there.
  check_table(
      cases, [](std::string_view s) { return text_message<Sample>(s); },
      [](std::string_view s) { return parsed_message<Sample>(s); });
}

// The tag may stand anywhere in the object. A `password` written before it can be judged only once
// the variant is known, which is why `{"password":5,"type":"x"}` reports the unknown variant and
// not the number.
TEST(JsonRecord, ReadsTaggedUnionsOnBothRoads) {
  // In array form the tag comes first and is not counted in the lengths: `["snell","p"]` has
  // length 1. An optional field must still hold its place there, while a defaulted one may be left
  // off the end, so `["snell","p",null]` reads without a `host`. A map field such as `names` takes
  // repeated keys without an error, unlike a record.
  const std::vector<Case> cases = {
      {R"({"creds":null})", "", nullptr},
      {R"({"creds":{"type":"none","password":5}})", "", nullptr},
      {R"({"creds":{"password":"p","type":"trojan"}})", "", nullptr},
      {R"({"creds":{"type":"snell","password":"p","version":255}})", "", nullptr},
      {R"({"creds":{}})", "missing field `type` at line 1 column 11", nullptr},
      {R"({"creds":[]})", "missing field `type` at line 1 column 11", nullptr},
      {R"({"creds":"x"})", "invalid type: string \"x\", expected Creds at line 1 column 12", nullptr},
      {R"({"creds":{"type":1}})", "invalid type: integer `1`, expected variant identifier at line 1 column 18",
       nullptr},
      {R"({"creds":{"type":"Trojan"}})",
       "unknown variant `Trojan`, expected one of `none`, `trojan`, `snell` at line 1 column 25", nullptr},
      {R"({"creds":{"type":"trojan","type":"trojan","password":"p"}})",
       "duplicate field `type` at line 1 column 32", ""},
      {R"({"creds":{"type":"trojan","password":"p","password":"q"}})",
       "duplicate field `password` at line 1 column 51", ""},
      {R"({"creds":{"type":"trojan"}})", "missing field `password` at line 1 column 26", nullptr},
      {R"({"creds":{"password":5,"type":"x"}})",
       "unknown variant `x`, expected one of `none`, `trojan`, `snell` at line 1 column 33", nullptr},
      {R"({"creds":{"type":"snell","password":"p","version":256}})",
       "invalid value: integer `256`, expected an 8-bit unsigned integer at line 1 column 53", nullptr},
      {R"({"creds":["snell","p",null]})", "", nullptr},
      {R"({"creds":["snell","p"]})",
       "invalid length 1, expected the Snell creds with 3 elements at line 1 column 22", nullptr},
      {R"({"creds":["trojan","p","q"]})",
       "invalid length 2, expected 1 element in sequence at line 1 column 27", nullptr},
      {R"({"creds":["none",1]})", "invalid length 1, expected 0 elements in sequence at line 1 column 19",
       nullptr},
      {R"({"names":{"a":"x","a":"y"},"rate":1})", "", nullptr},
      {R"({"names":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 15", nullptr},
      {R"({"names":[]})", "invalid type: sequence, expected a map at line 1 column 10", nullptr},
      {R"({"rate":"1"})", "invalid type: string \"1\", expected a floating point number at line 1 column 11",
       nullptr},
  };
  // Holder wraps the union, so these cases also cover `creds` being null, which leaves the
  // optional empty.
  check_table(
      cases, [](std::string_view s) { return text_message<Holder>(s); },
      [](std::string_view s) { return parsed_message<Holder>(s); });
}

TEST(JsonRecord, ReadsVariantsWithContentOnBothRoads) {
  // Case keeps bare pointers, so this string has to outlive the check_table call below.
  const std::string unknown_source =
      "unknown variant `Manual`, expected one of `local_file`, `manual`, `subscription`, `pasted` at line 1 column 18";
  // A name without content may be written bare or as an object with null; subscription needs its
  // object. The roads part on content given as an array: from text, `["u"]` is read as the record
  // by position, while the parsed road refuses any sequence there. Unknown keys inside the content
  // are skipped, as in other records.
  const std::vector<Case> cases = {
      {R"({"source":"manual"})", "", nullptr},
      {R"({"source":{"manual":null}})", "", nullptr},
      {R"({"source":{"manual":1}})", "invalid type: integer `1`, expected null at line 1 column 21", nullptr},
      {R"({"source":"subscription"})",
       "invalid type: a variant without content, expected a variant with content at line 1 column 24", nullptr},
      {R"({"source":"Manual"})", unknown_source.c_str(), nullptr},
      {R"({"source":{"subscription":{"url":"u","x":1}}})", "", nullptr},
      {R"({"source":{"subscription":{}}})", "missing field `url` at line 1 column 28", nullptr},
      {R"({"source":{"subscription":{"url":"u","url":"v"}}})", "duplicate field `url` at line 1 column 42", ""},
      {R"({"source":{"subscription":["u"]}})", "", "invalid type: sequence, expected a variant with content"},
      {R"({"source":{"subscription":[]}})",
       "invalid length 0, expected the subscription source with 1 element at line 1 column 28",
       "invalid type: sequence, expected a variant with content"},
      {R"({"source":{"subscription":["u","v"]}})", "trailing characters at line 1 column 34",
       "invalid type: sequence, expected a variant with content"},
      {R"({"source":{"subscription":"u"}})",
       "invalid type: string \"u\", expected the subscription source at line 1 column 29",
       "invalid type: string \"u\", expected a variant with content"},
      {R"({"source":{"subscription":null}})",
       "invalid type: null, expected the subscription source at line 1 column 30",
       "invalid type: null, expected a variant with content"},
      {R"({"source":"local_file","kind":"Subscription"})",
       "unknown variant `Subscription`, expected `local` or `subscription` at line 1 column 44", nullptr},
      {R"({"source":"local_file","kind":{"subscription":null}})", "", nullptr},
  };
  check_table(
      cases, [](std::string_view s) { return text_message<Profile>(s); },
      [](std::string_view s) { return parsed_message<Profile>(s); });

  // Index 2 is subscription, the one kind that is written as an object; this covers the second
  // half of the codec's write().
  Source sub{2, "https://example.com/sub?a=1"};
  auto text = jr::write(sub);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"subscription\": {\n    \"url\": \"https://example.com/sub?a=1\"\n  }\n}");
  // Reads the variant as the whole document, with no record around it.
  EXPECT_EQ(*jr::read_text<Source>(*text), sub);
}

// Parsing merges the two `type` keys before the record reader sees them, so the later `trojan`
// wins and no duplicate is reported. The same input from text would be refused.
TEST(JsonRecord, ParsedRoadKeepsTheLastOfTwoKeys) {
  auto r = jr::read_json<Holder>(nlohmann::json::parse(R"({"creds":{"type":"none","type":"trojan","password":"p"}})"));
  ASSERT_TRUE(r) << r.error().message;
  // Index 1 is trojan; `version` and `host` are not among its fields and stay empty.
  EXPECT_EQ(r->creds, (Creds{1, "p", std::nullopt, std::nullopt}));
  // Here the text reader itself meets both keys, and the map keeps the later value.
  auto names = jr::read_text<Holder>((R"({"names":{"a":"x","a":"y"}})"));
  ASSERT_TRUE(names);
  EXPECT_EQ(names->names.at("a"), "y");
  EXPECT_EQ(names->rate, 0.25);  // absent: the default's maker
}

TEST(JsonRecord, WritesEveryKeyInDeclaredOrder) {
  Sample s;
  s.id = "q\"\n\x01é";
  s.port = 443;
  s.enabled = true;
  s.login.username = "u";
  s.color = Color::Blue;
  // Without a layout argument the text is indented by two spaces a level. Empty optionals are
  // written as null and not left out, so every described key appears.
  auto text = jr::write(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n"
                   "  \"id\": \"q\\\"\\n\\u0001é\",\n"
                   "  \"port\": 443,\n"
                   "  \"enabled\": true,\n"
                   "  \"note\": null,\n"
                   "  \"login\": {\n"
                   "    \"username\": \"u\",\n"
                   "    \"password\": null\n"
                   "  },\n"
                   "  \"color\": \"blue\",\n"
                   "  \"interval\": null,\n"
                   "  \"extra\": null\n"
                   "}");
  // The nulls must read back as empty optionals for the comparison to hold.
  auto back = jr::read_text<Sample>(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);

  Holder h;
  // Index 2 selects snell. The tag is written first, then that variant's fields in their listed
  // order, with null for the empty `host`.
  h.creds = Creds{2, "p", 4, std::nullopt};
  h.rate = 0.5;
  EXPECT_EQ(*jr::write(h), "{\n  \"creds\": {\n    \"type\": \"snell\",\n    \"password\": \"p\",\n    \"version\": 4,\n"
                           "    \"host\": null\n  },\n  \"names\": {},\n  \"rate\": 0.5\n}");
  // An empty list has no line break inside, like the empty `names` above.
  EXPECT_EQ(*jr::write(std::vector<std::string>{}), "[]");
}

TEST(JsonRecord, RefusesToWriteTextThatIsNotUtf8) {
  auto r = jr::write(std::string("a\xff"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid UTF-8 byte at index 1: 0xFF");
  // The lead byte 0xE2 announces three bytes, but `x` stands where the third should be. The index
  // reported is that of the lead byte, 2, and not that of the `x`, 4.
  auto cut = jr::write(std::string("ab\xe2\x82x"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "invalid UTF-8 byte at index 2: 0xE2");
}

// Told to replace what is not UTF-8, a writer writes every text as
// nlohmann's compact dump with its replacing handler does, byte for byte.
TEST(JsonRecord, ReplacingWriterWritesTextsAsTheTreeDumps) {
  // The valid entries reach up to U+10FFFF, the last code point. The others cover stray
  // continuation bytes, sequences cut short at the end or by another character, overlong forms,
  // surrogates, and values past the last code point. Some put a whole character straight after a
  // broken lead byte, which must survive the replacement. The literal before "b" is split because
  // `b` is a hex digit and would otherwise join the escape.
  std::vector<std::string> texts = {
      "", "plain", "say \"hi\"", "back\\slash", "a/b", "\b\f\n\r\t", "del\x7f", "é", "中文", "\xf0\x9f\x98\x80",
      "\xef\xbf\xbd", "\xf4\x8f\xbf\xbf",
      // Not UTF-8: each maximal piece becomes one U+FFFD.
      "\x80", "a\x80\x80" "b", "\xc2", "\xc2x", "\xe2\x82", "\xe2\x82x", "\xf0\x9f\x98", "\xf0\x9f\x98x",
      "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xed\xbf\xbf",
      "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80", "\xfe\xff", "\xe2\xe2\x82\xac", "x\xf0\xe2\x82\xac",
      "\xf0\x9f\xe2\x82\xac\x9f", "\xe0\xa0", "\xf1\x80\x80"};
  // Adds each control character below 0x20. The string is built from a count and a character
  // because a C string would end at the zero byte.
  for (int c = 0; c < 0x20; ++c) texts.push_back(std::string(1, static_cast<char>(c)) + "x");
  for (const auto& text : texts) {
    // A fresh writer for each text, since finish() consumes it.
    jr::Writer w(jr::Layout::Compact, jr::BadUtf8::Replace);
    w.begin_object();
    w.key(text);  // keys are quoted alike
    w.string(text);
    w.end_object();
    auto written = std::move(w).finish();
    ASSERT_TRUE(written);
    // The inner pair starts with a string, so nlohmann builds an object with one key and not an
    // array.
    const nlohmann::json tree = {{text, text}};
    // An indent of -1 selects the compact form, and `false` leaves non-ASCII characters unescaped.
    // The dump shown on failure escapes them, so that differences in unprintable text can be seen.
    EXPECT_EQ(*written, tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << tree.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace
