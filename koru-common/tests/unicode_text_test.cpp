#include <koru_common/unicode_text.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ut = koru_common::unicode_text;

namespace {

std::string lossy(std::string_view bytes) {
  return ut::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(UnicodeText, ValidationAgreesWithTheDecoderAndNamesTheFirstFault) {
  struct Case {
    std::string_view text;
    bool valid;
    std::size_t valid_up_to;
  };
  const Case cases[] = {
      {"plain", true, 0},
      {"\xC3\xA9t\xC3\xA9", true, 0},  // é
      {"\xF0\x9F\x98\x80", true, 0},   // U+1F600
      {"ab\xC0\xAF", false, 2},        // overlong '/'
      {"\xED\xA0\x80", false, 0},      // surrogate
      {"\xF4\x90\x80\x80", false, 0},  // beyond U+10FFFF
      {"x\xE2\x82", false, 1},         // cut short
      {"\x80", false, 0},              // stray continuation byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(ut::is_utf8(c.text), c.valid);
    const auto err = ut::check_utf8(c.text);
    ASSERT_EQ(!err.has_value(), c.valid);
    if (err) {
      EXPECT_EQ(err->valid_up_to, c.valid_up_to);
    }
  }
  EXPECT_EQ(ut::check_utf8("x\xE2\x82")->description, "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(ut::check_utf8("ab\xC0\xAF")->description, "invalid utf-8 sequence of 1 bytes from index 2");
}

TEST(UnicodeText, LossyDecodingReplacesEachMaximalIllFormedRun) {
  EXPECT_EQ(lossy("ok\xC3\xA9"), "ok\xC3\xA9");
  EXPECT_EQ(lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");          // one run for a cut sequence
  EXPECT_EQ(lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // two lone bytes
  EXPECT_EQ(lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");          // cut at the end
  // Runs of ASCII around them.
  EXPECT_EQ(lossy("ab\xFF" "cd\xC3\xA9" "ef"), "ab\xEF\xBF\xBD" "cd\xC3\xA9" "ef");
}

TEST(UnicodeText, TrimTakesUnicodeSpaceOnlyFromWellFormedText) {
  EXPECT_EQ(ut::trim(" \t\xC2\xA0name\xE3\x80\x80\n"), "name");  // NBSP, ideographic space
  EXPECT_EQ(ut::trim("\xE2\x80\x8B"
                     "x"),
            "\xE2\x80\x8B"
            "x");                                 // zero width space is no white space
  EXPECT_EQ(ut::trim("\x85x\xA0"), "\x85x\xA0");  // stray bytes are no white space
  EXPECT_EQ(ut::trim("\xC0\xA0x"), "\xC0\xA0x");  // nor an overlong space
  EXPECT_EQ(ut::trim("   "), "");
  EXPECT_EQ(ut::trim_ascii("\v x \f"), "x");
  EXPECT_EQ(ut::trim_ascii("\xC2\xA0x"), "\xC2\xA0x");
}

TEST(UnicodeText, FieldsCaseFoldingAndCharacterSteps) {
  std::vector<std::string> fields;
  ut::for_each_field(
      "  a\xE2\x80\x83"
      "bc \xC3\xA9  ",
      [&](std::string_view f) { fields.emplace_back(f); });
  EXPECT_EQ(fields, (std::vector<std::string>{"a", "bc", "\xC3\xA9"}));

  EXPECT_TRUE(ut::iequals_ascii("Proxy", "pROXY"));
  EXPECT_FALSE(ut::iequals_ascii("proxy", "proxi"));
  EXPECT_FALSE(ut::iequals_ascii("\xC3\x89", "\xC3\xA9"));  // only ASCII letters fold
  EXPECT_TRUE(ut::icontains_ascii("www.GooGle.com", "google"));
  EXPECT_TRUE(ut::icontains_ascii("ab", "AB"));
  EXPECT_TRUE(ut::icontains_ascii("", ""));
  EXPECT_FALSE(ut::icontains_ascii("goog", "google"));
  EXPECT_FALSE(ut::icontains_ascii("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\xA9"));
  EXPECT_EQ(ut::ascii_lowercase("AbC\xC3\x89"), "abc\xC3\x89");
  EXPECT_EQ(ut::to_lower_full("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(ut::to_lower_full("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // final sigma
  // The built-in case table, whatever locales the machine has: runs moved
  // one by one and every other one, signs that lower to letters, and the
  // supplementary planes.
  struct Lower {
    const char* in;
    const char* out;
  };
  for (const Lower& c : std::vector<Lower>{
           {"\xE2\x84\xAA", "k"},                          // KELVIN SIGN
           {"\xE2\x84\xA6", "\xCF\x89"},                     // OHM SIGN
           {"\xE2\x84\xAB", "\xC3\xA5"},                     // ANGSTROM SIGN
           {"\xC4\xB0", "i\xCC\x87"},                        // I WITH DOT ABOVE
           {"\xC4\x80\xC4\x81\xC4\x82", "\xC4\x81\xC4\x81\xC4\x83"},  // every other one
           {"\xD0\x94\xD0\x81", "\xD0\xB4\xD1\x91"},          // Cyrillic
           {"\xD4\xB1", "\xD5\xA1"},                         // Armenian
           {"\xC7\x85", "\xC7\x86"},                         // title-case digraph
           {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},          // Deseret
           {"\xE1\xB2\x90", "\xE1\x83\x90"},                  // Georgian Mtavruli
           {"\xE2\x85\xA0", "\xE2\x85\xB0"},                  // ROMAN NUMERAL ONE
           {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},          // sigma not at a word's end
           {"\xE4\xB8\xAD\xC3\x9F", "\xE4\xB8\xAD\xC3\x9F"},  // no case: kept
       })
    EXPECT_EQ(ut::to_lower_full(c.in), c.out) << c.in;

  std::string out;
  ut::append_utf8(out, U'\u20AC');
  ut::append_utf8(out, U'\U0001F600');
  EXPECT_EQ(out, "\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(ut::char_len("\xE2\x82\xAC!"), 3u);
  EXPECT_EQ(ut::char_len("\xE2\x82"), 2u);  // never past the end
  EXPECT_EQ(ut::count_chars("a\xE2\x82\xAC"
                            "b"),
            3u);
}

}  // namespace

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlBytes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("a\0b", 3), R"("a\0b")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // bytes above 0x7f are kept as written
  };
  for (const Case& c : cases) EXPECT_EQ(koru_common::unicode_text::debug_quoted(c.in), c.want) << c.want;
}
