// Rule lines gathered before any rule is built: loaded rule-provider payloads
// (binary sets skipped, text and YAML readings) and the YAML payload reader.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <koru_config/geodata_needs.hpp>
#include "providers/rule_provider_payload.hpp"
#include "document/yaml_parse.hpp"

#include "support/build_inputs.hpp"
#include "geodata/rule_line_scan.hpp"

namespace {

using namespace koru_config;
using Lines = std::vector<std::string>;

// A document with one provider "p" of the given format ("" for none).
std::string with_provider(std::string_view format) {
  // Built as one flow mapping whose brace stays open until the return. The format 'text' yields
  // '{type: http, behavior: classical, format: text}', and an empty one leaves the key out
  // altogether instead of writing an empty value.
  std::string yaml = "rule-providers:\n  p: {type: http, behavior: classical";
  if (!format.empty()) yaml += ", format: " + std::string(format);
  return yaml + "}\n";
}

TEST(RulePayloadPreload, LoadedPayloads) {
  struct Case {
    const char* name;
    std::string yaml;
    // The loaded bytes by provider name. An entry without a value stands for a provider that has
    // no bytes, and it adds no lines.
    providers::RulePayloadSet payloads;
    Lines expected;
  };
  // Mixes a padded string, a number, a mapping and a plain string, so the expected two lines prove
  // both the trimming and the skipping of items that are not text.
  const std::string yaml_payload = "payload:\n  - ' DOMAIN,a.com '\n  - 42\n  - {k: v}\n  - DOMAIN,b.com\n";
  // The format is only a hint: text is split into lines, anything else is tried as YAML first and
  // read as lines if that fails. Binary data is recognised by its first four bytes whatever the
  // format says, so 'MRS!' is skipped while the three bytes 'MRS' are a line. Bytes that are not
  // valid UTF-8 each become U+FFFD. The last case fixes the order: rules, sub-rules, inline
  // payloads, then loaded payloads. Only loaded lines are trimmed and lose their comments, and
  // bytes loaded for an inline provider are still added.
  const Case cases[] = {
      {"nothing declared", "mode: rule\n", {{"p", {"DOMAIN,a.com"}}}, {}},
      {"empty provider map",
       "rules: ['MATCH,DIRECT']\nrule-providers: {}\n",
       {{"p", {"DOMAIN,a.com"}}},
       {"MATCH,DIRECT"}},
      {"undeclared names, bytes compare exactly",
       with_provider("text"),
       {{"q", {"DOMAIN,q.com"}}, {"P", {"DOMAIN,P.com"}}},
       {}},
      {"no bytes", with_provider("text"), {{"p", {std::nullopt}}}, {}},
      {"text lines",
       with_provider("text"),
       {{"p",
         {"  DOMAIN,a.com\r\n\r\n# note\r\n\tDOMAIN-SUFFIX,b.org  \r\n\u3000IP-CIDR,1.0.0.0/8\u00a0\n  "
          "#x\n"}}},
       {"DOMAIN,a.com", "DOMAIN-SUFFIX,b.org", "IP-CIDR,1.0.0.0/8"}},
      {"yaml keeps only text items, trimmed",
       with_provider("yaml"),
       {{"p", {yaml_payload}}},
       {"DOMAIN,a.com", "DOMAIN,b.com"}},
      {"absent format reads yaml",
       with_provider(""),
       {{"p", {yaml_payload}}},
       {"DOMAIN,a.com", "DOMAIN,b.com"}},
      {"format letter case",
       with_provider("YAML"),
       {{"p", {yaml_payload}}},
       {"DOMAIN,a.com", "DOMAIN,b.com"}},
      {"yaml without payload key reads lines",
       with_provider("yaml"),
       {{"p", {"rules:\n  - DOMAIN,a.com\n# note\n"}}},
       {"rules:", "- DOMAIN,a.com"}},
      {"payload not a list reads lines",
       with_provider(""),
       {{"p", {"payload: DOMAIN,a.com\n"}}},
       {"payload: DOMAIN,a.com"}},
      {"yaml parse error reads lines",
       with_provider("yaml"),
       {{"p", {"payload: [a\n- b\n"}}},
       {"payload: [a", "- b"}},
      {"yaml too deep reads lines",
       with_provider("yaml"),
       {{"p", {std::string(200, '[')}}},
       {std::string(200, '[')}},
      {"mrs format on plain text",
       with_provider("MRS"),
       {{"p", {"DOMAIN,a.com\nDOMAIN,b.com"}}},
       {"DOMAIN,a.com", "DOMAIN,b.com"}},
      {"unknown format: yaml",
       with_provider("json"),
       {{"p", {"payload:\n  - DOMAIN,a.com\n"}}},
       {"DOMAIN,a.com"}},
      {"unknown format: then lines",
       with_provider("json"),
       {{"p", {"DOMAIN,a.com\n# c\n"}}},
       {"DOMAIN,a.com"}},
      {"invalid UTF-8 replaced",
       with_provider("text"),
       {{"p",
         {"DOMAIN,\xFF"
          "a.com\n"}}},
       {"DOMAIN,\uFFFD"
        "a.com"}},
      {"MRS magic, any format", with_provider("text"), {{"p", {"MRS!DOMAIN,a.com\n"}}}, {}},
      {"zstd magic",
       with_provider("text"),
       {{"p",
         {std::string("\x28\xB5\x2F\xFD"
                      "DOMAIN,a.com\n")}}},
       {}},
      {"legacy zstd magics",
       with_provider(""),
       {{"p",
         {std::string("\x22\xB5\x2F\xFD"
                      "DOMAIN,a.com")}}},
       {}},
      {"legacy zstd magic 27",
       with_provider("text"),
       {{"p",
         {std::string("\x27\xB5\x2F\xFD"
                      "DOMAIN,a.com")}}},
       {}},
      {"legacy zstd magic v0.1",
       with_provider("text"),
       {{"p",
         {std::string("\xFD\x2F\xB5\x1E"
                      "DOMAIN,a.com")}}},
       {}},
      {"not a zstd magic",
       with_provider("text"),
       {{"p", {std::string("\x29\xB5\x2F\xFD")}}},
       {")\uFFFD/\uFFFD"}},
      {"three bytes are never binary", with_provider("text"), {{"p", {"MRS"}}}, {"MRS"}},
      {"three magic bytes are never binary",
       with_provider("text"),
       {{"p", {std::string("\x28\xB5\x2F")}}},
       {"(\uFFFD/"}},
      {"stages in order, inline items unchanged",
       "rules: ['MATCH,DIRECT', '']\nsub-rules: {b: ['# c']}\nrule-providers:\n"
       "  i: {type: inline, behavior: classical, payload: [' DOMAIN,i.com ', '#c']}\n"
       "  f: {type: http, behavior: classical, format: text}\n",
       {{"f", {"DOMAIN,f.com\n"}}, {"i", {"DOMAIN,ignored.com"}}},
       {"MATCH,DIRECT", "", "# c", " DOMAIN,i.com ", "#c", "DOMAIN,f.com", "DOMAIN,ignored.com"}},
  };
  for (const auto& c : cases) {
    // The YAML goes through the config reader, so the declared providers and their formats come
    // from a real document and not from values set by hand.
    const RawConfig config = koru_config::testing::raw_config(c.yaml);
    const RuleLines lines = preload_rule_provider_payloads(config, c.payloads);
    // Copied into a plain vector so that the comparison covers order and number of lines as well
    // as their text.
    EXPECT_EQ(std::vector<std::string>(lines.lines.begin(), lines.lines.end()), c.expected) << c.name;
  }
}

TEST(RuleProviderPayload, Parse) {
  struct Case {
    const char* name;
    std::string text;
    // When true, the first item that is not a string fails the whole payload; when false, such
    // items are passed over.
    bool item_check;
    std::optional<Lines> lines;  // none: fails with `error`
    // Compared in full, and only in the cases that expect no lines.
    std::string error;
  };
  // The backslashes are doubled so that the YAML reader, not the C++ compiler, decodes the two
  // Unicode spaces. They are then trimmed like ordinary blanks, and the item of three spaces
  // disappears. Items count from 0 and the blank one is included, so the number 42 is item 2 in
  // the error.
  const std::string mixed = "payload:\n  - ' DOMAIN,a '\n  - '   '\n  - 42\n  - \"\\u3000DOMAIN,b\\u00a0\"\n";
  // A document whose top level is not a mapping, an empty one included, gives the same error as a
  // mapping without the key. A key with a null value counts as present and fails for not being a
  // sequence. Nesting has two measures, brackets and indentation: 129 open brackets or 257 leading
  // spaces are too many, and both give the same message.
  const Case cases[] = {
      {"lenient skips non-texts", mixed, false, Lines{"DOMAIN,a", "DOMAIN,b"}, ""},
      {"item check", mixed, true, std::nullopt, "rule-set 'payload' item 2 is not a string"},
      {"item check, mapping first", "payload:\n  - {a: 1}\n", true, std::nullopt,
       "rule-set 'payload' item 0 is not a string"},
      {"empty payload", "payload: []\n", true, Lines{}, ""},
      {"bare sequence", "- DOMAIN,a\n", false, std::nullopt, "rule-set yaml missing 'payload' key"},
      {"empty document", "", false, std::nullopt, "rule-set yaml missing 'payload' key"},
      {"scalar", "DOMAIN,a\n", false, std::nullopt, "rule-set yaml missing 'payload' key"},
      {"empty mapping", "{}\n", false, std::nullopt, "rule-set yaml missing 'payload' key"},
      {"other key", "rules: [a]\n", false, std::nullopt, "rule-set yaml missing 'payload' key"},
      {"null payload", "payload:\n", false, std::nullopt, "rule-set 'payload' is not a sequence"},
      {"mapping payload", "payload: {a: 1}\n", false, std::nullopt, "rule-set 'payload' is not a sequence"},
      {"deep flow nesting", "payload: " + std::string(129, '[') + std::string(129, ']'), false, std::nullopt,
       "rule-set yaml exceeds the nesting-depth limit"},
      {"deep indentation", "payload:\n" + std::string(257, ' ') + "- a\n", false, std::nullopt,
       "rule-set yaml exceeds the nesting-depth limit"},
      // Brackets count before anything is parsed, even inside quotes.
      {"depth before syntax", "'" + std::string(129, '{') + "\n", false, std::nullopt,
       "rule-set yaml exceeds the nesting-depth limit"},
  };
  for (const auto& c : cases) {
    auto parsed = rule_provider_payload::parse_payload(c.text, c.item_check);
    if (c.lines) {
      // Stops the test before the result is dereferenced, so a failure here also leaves the later
      // cases unrun.
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.lines) << c.name;
    } else {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error(), c.error) << c.name;
    }
  }
}

// The cause of a parse error is the reader's own message, after the fixed text.
TEST(RuleProviderPayload, ParseErrorCarriesReaderMessage) {
  // Three different faults: a flow list that is never closed, a key at an indentation that fits no
  // level, and an alias without an anchor.
  for (std::string_view text : {"payload: [a\n- b\n", "payload:\n  - a\n bad: [\n", "payload: *nowhere\n"}) {
    // The expected cause is taken from the reader itself, so the test still holds if the reader's
    // wording changes.
    auto reader = yaml::parse_with_big_stack_provider(text);
    ASSERT_FALSE(reader) << text;
    // Makes sure that the message starts with a position, so that the comparison below is not made
    // against an empty or general text.
    ASSERT_TRUE(reader.error().message.starts_with("line ")) << reader.error().message;
    auto parsed = rule_provider_payload::parse_payload(text, false);
    ASSERT_FALSE(parsed) << text;
    // Only the fixed prefix is written out here; the rest must be passed on unchanged.
    EXPECT_EQ(parsed.error(), "rule-set yaml parse error: " + reader.error().message);
  }
}

}  // namespace
