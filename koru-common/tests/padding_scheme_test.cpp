#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "koru_common/padding_scheme.hpp"

using koru_common::padding_scheme::PaddingScheme;

namespace {

const std::string kTooLong = "padding scheme exceeds 65535 bytes \u2014 it must fit one frame";
const std::string kNoStop = "missing 'stop' in padding scheme";
const std::string kBadStop = "invalid 'stop' value";
const std::string kBadRange = "invalid padding range";
const std::string kBadSize = "padding size must be between 1 and 65535";
const std::string kTooMuch = "padding for one packet exceeds 1 MiB";

std::string repeat_ranges(int n, const std::string& range) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + range;
  return s;
}

struct Case {
  std::string name;
  std::string text;
  std::variant<std::uint32_t, std::string> want;
};

}  // namespace

TEST(PaddingScheme, Table) {
  const std::string default_scheme =
      "stop=8\n0=30-30\n1=100-400\n2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
      "3=9-9,500-1000\n4=500-1000\n5=500-1000\n6=500-1000\n7=500-1000";
  const std::vector<Case> cases = {
      {"built-in default", default_scheme, 8u},
      {"crlf lines", "stop=3\r\n0=1-2\r\n", 3u},
      {"only a packet line", "0=1-2", kNoStop},
      {"stop with blanks", "stop = 5\n0=1-2", 5u},
      {"stop in capitals is no stop", "STOP=5\n0=1-2", kNoStop},
      {"unicode blanks are trimmed", "\u3000stop\u00a0=\t+7\u2003", 7u},
      {"empty stop", "stop=\n0=1-2", kBadStop},
      {"negative stop", "stop=-1", kBadStop},
      {"plus max stop", "stop=+4294967295", 4294967295u},
      {"stop above u32", "stop=4294967296", kBadStop},
      {"double plus", "stop=++1", kBadStop},
      {"hex stop", "stop=0x10", kBadStop},
      {"last stop counts", "stop=x\nstop=2", 2u},
      {"stop zero", "stop=0", 0u},
      {"bad stop wins over bad packet line", "0=100\nstop=z", kBadStop},
      {"no dash", "stop=1\n0=100", kBadRange},
      {"empty value", "stop=1\n0=", kBadRange},
      {"trailing comma", "stop=1\n0=100-200,", kBadRange},
      {"leading comma", "stop=1\n0=,100-200", kBadRange},
      {"zero size", "stop=1\n0=0-10", kBadSize},
      {"size above u16", "stop=1\n0=1-65536", kBadSize},
      {"letters", "stop=1\n0=a-5", kBadSize},
      {"empty bound", "stop=1\n0=-5", kBadSize},
      {"two dashes", "stop=1\n0=1-2-3", kBadSize},
      {"blanks around bounds", "stop=1\n0= 1 - 65535 ", 1u},
      {"upper-case C", "stop=1\n0=c, C", kBadRange},
      {"check marks only", "stop=1\n0=c,c, c ", 1u},
      {"16 max ranges", "stop=1\n0=" + repeat_ranges(16, "65535-65535"), kTooMuch},
      {"15 max ranges", "stop=1\n0=" + repeat_ranges(15, "65535-65535"), 1u},
      {"descending bounds count the larger", "stop=1\n0=" + repeat_ranges(16, "65535-100"), kTooMuch},
      {"descending accepted", "stop=1\n0=400-100", 1u},
      {"blank before key digits ignored", "stop=1\n 0=0-0", 1u},
      {"unknown keys ignored", "stop=1\nfoo=bar\nno equals sign\n=x", 1u},
      {"plus key is a packet line", "stop=1\n+0=0-0", kBadSize},
      {"key above u32 ignored", "stop=1\n4294967296=0-0", 1u},
      {"later line replaces earlier", "stop=1\n0=0-0\n0=1-2", 1u},
      {"first key order, last value", "stop=1\n0=1-2\n1=1-2\n0=0-0", kBadSize},
      {"value keeps later equals", "stop=1\n0=1-2=3", kBadSize},
  };
  for (const auto& c : cases) {
    auto got = PaddingScheme::parse(c.text);
    if (std::holds_alternative<std::uint32_t>(c.want)) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, std::get<std::uint32_t>(c.want)) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), std::get<std::string>(c.want)) << c.name;
    }
  }
}

TEST(PaddingScheme, LengthLimit) {
  std::string text = "stop=1\n";
  text.resize(65535, 'x');  // the filler line holds no "=" and is ignored
  auto ok = PaddingScheme::parse(text);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, 1u);
  text.push_back('x');
  auto too_long = PaddingScheme::parse(text);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), kTooLong);
  // The limit is checked before anything is read.
  EXPECT_EQ(PaddingScheme::parse(std::string(65536, '\n')).error(), kTooLong);
}

TEST(PaddingScheme, InvalidUtf8IsReplacedNotTrimmed) {
  // 0x85 alone is no NEL after lossy decoding, so it is not trimmed away.
  EXPECT_EQ(PaddingScheme::parse(std::string("stop=1\x85")).error(), kBadStop);
  EXPECT_EQ(PaddingScheme::parse(std::string("stop=1\n0=1-\xff")).error(), kBadSize);
  // A well-formed NEL (U+0085) is white space.
  EXPECT_EQ(PaddingScheme::parse(std::string("stop=1\xc2\x85")).value(), 1u);
}

TEST(PaddingScheme, ParseSize) {
  struct SizeCase {
    std::string_view text;
    int want;  // -1: error
  } cases[] = {{"1", 1},      {" 65535 ", 65535}, {"+9", 9},  {"0", -1},
               {"65536", -1}, {"", -1},           {"-1", -1}, {"1 2", -1}};
  for (const auto& c : cases) {
    auto got = PaddingScheme::parse_size(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), kBadSize);
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, c.want);
    }
  }
}
