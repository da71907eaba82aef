/*
 * Checks the two Base64 forms: the standard alphabet with required padding, and the URL-safe
 * alphabet without padding. Known vectors, malformed texts and a sweep over lengths pin both the
 * decoded bytes and the exact error texts. The text() helper turns a decode result into one
 * string, so that success and failure fit in the same table.
 */
#include <gtest/gtest.h>

#include "koru_common/base64.hpp"

using namespace koru_common;

namespace {
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
// The "error: " prefix keeps a failure from passing for decoded bytes.
std::string text(const Result<std::vector<std::uint8_t>, std::string>& r) {
  return r ? std::string(r->begin(), r->end()) : "error: " + r.error();
}
}  // namespace

TEST(Base64, StandardVectors) {
  // RFC 4648 section 10.
  const std::pair<std::string_view, std::string_view> vectors[] = {{"", ""},
                                                                   {"f", "Zg=="},
                                                                   {"fo", "Zm8="},
                                                                   {"foo", "Zm9v"},
                                                                   {"foob", "Zm9vYg=="},
                                                                   {"fooba", "Zm9vYmE="},
                                                                   {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64::encode_standard(bytes(plain)), encoded);
    EXPECT_EQ(text(base64::decode_standard(encoded)), plain);
    // These vectors contain no '+' or '/', so the URL form is just the standard one cut at the
    // padding. Without '=' find gives npos and substr keeps the whole text.
    std::string url(encoded.substr(0, encoded.find('=')));
    EXPECT_EQ(base64::encode_url_nopad(bytes(plain)), url);
    EXPECT_EQ(text(base64::decode_url_nopad(url)), plain);
  }
  // These 24 bits split into the symbol values 62, 63, 62, 63, the only two where the alphabets
  // differ.
  const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64::encode_standard(high), "+/+/");
  EXPECT_EQ(base64::encode_url_nopad(high), "-_-_");
}

// Strict decoding gives each byte string exactly one accepted text, so missing padding, stray bits
// and joined texts are all refused.
TEST(Base64, StandardRefusesNonCanonicalText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg", "error: invalid length 2"},
      {"Zg=", "error: invalid length 3"},
      {"Zh==", "error: invalid last symbol at offset 1"},  // unused bits set
      {"Z===", "error: invalid padding"},
      {"Zg==Zg==", "error: invalid padding"},
      {"Zm9*", "error: invalid byte 0x2a at offset 3"},
      {"-_-_", "error: invalid byte 0x2d at offset 0"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text(base64::decode_standard(in)), want) << in;
}

TEST(Base64, UrlSafeWithoutPadding) {
  // 'Z' and 'h' hold 12 bits: the first 8 are "f", and the remaining 0001 is ignored here, while
  // the standard decoder refuses it.
  EXPECT_EQ(text(base64::decode_url_nopad("Zh")), "f");  // unused bits accepted
  EXPECT_EQ(text(base64::decode_url_nopad("Zg==")), "error: invalid byte 0x3d at offset 2");
  EXPECT_EQ(text(base64::decode_url_nopad("+/+/")), "error: invalid byte 0x2b at offset 0");
  // A fifth symbol adds just 6 bits, too few for a byte, so no input encodes to this length.
  EXPECT_EQ(text(base64::decode_url_nopad("Zm9vY")), "error: invalid length 5");
  // A 43-symbol key is 32 bytes.
  EXPECT_EQ(base64::decode_url_nopad(std::string(43, 'A'))->size(), 32u);
}

// Every length from 0 to 3 whole groups and each tail, both alphabets: what
// is written reads back, and a symbol outside the alphabet is named at its
// offset wherever it stands.
TEST(Base64, EveryLengthRoundTripsAndAnyBadSymbolIsFound) {
  std::vector<std::uint8_t> data;
  for (std::size_t n = 0; n <= 12; ++n) {
    const std::string standard = base64::encode_standard(data);
    const std::string url = base64::encode_url_nopad(data);
    // Whole groups of four symbols, rounded up: 4 bytes give (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(standard.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(base64::decode_standard(standard), data) << standard;
    EXPECT_EQ(base64::decode_url_nopad(url), data) << url;
    // Counts the symbols before the padding, since replacing a '=' would test the padding rule
    // instead.
    const std::size_t symbols = standard.find('=') == std::string::npos ? standard.size() : standard.find('=');
    for (std::size_t at = 0; at < symbols; ++at) {
      std::string bad = standard;
      bad[at] = '*';
      EXPECT_EQ(text(base64::decode_standard(bad)), "error: invalid byte 0x2a at offset " + std::to_string(at));
    }
    // Appended last, so round n works on n bytes, starting from none. From n = 9 the subtraction
    // wraps, which is defined for unsigned values, and the cast keeps the low byte.
    data.push_back(static_cast<std::uint8_t>(0xf7 - n * 29));
  }
}
