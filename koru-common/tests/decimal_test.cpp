/*
 * Pins down how decimal text becomes a bounded unsigned integer. One form takes the bound as an
 * argument and runs through a table; the other takes it from the target type and is checked with
 * single calls. Both give either a number or a ParseError, and the last group ties each ParseError
 * to its exact text, so rewording one breaks a test here.
 */
#include <koru_common/decimal.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace decimal = koru_common::decimal;

namespace {

using decimal::ParseError;

TEST(Decimal, ErrorTexts) {
  EXPECT_EQ(decimal::to_string(ParseError::Empty), "cannot parse integer from empty string");
  EXPECT_EQ(decimal::to_string(ParseError::InvalidDigit), "invalid digit found in string");
  EXPECT_EQ(decimal::to_string(ParseError::Overflow), "number too large to fit in target type");
}

// The bound is inclusive: with max 65535, "65535" parses and "65536" is Overflow. Leading zeros
// and a single plus sign don't count towards the size, so "+00065535" still fits.
TEST(Decimal, ReadsUnsignedDecimalsUpToTheBound) {
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    // Only compared when value is empty; rows that expect a number leave it at its default.
    ParseError error = ParseError::Empty;
  };
  constexpr std::uint64_t kMax = UINT64_MAX;
  const Case cases[] = {
      {"0", kMax, 0},
      {"+7", kMax, 7},
      {"0000000000000000000000042", kMax, 42},
      {"18446744073709551615", kMax, UINT64_MAX},
      {"18446744073709551616", kMax, std::nullopt, ParseError::Overflow},
      {"99999999999999999999999", kMax, std::nullopt, ParseError::Overflow},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt, ParseError::Overflow},
      {"+00065535", 65535, 65535},
      {"9", 0, std::nullopt, ParseError::Overflow},
      {"0", 0, 0},
      {"", kMax, std::nullopt, ParseError::Empty},
      {"+", kMax, std::nullopt, ParseError::InvalidDigit},
      {"-", kMax, std::nullopt, ParseError::InvalidDigit},
      {"-1", kMax, std::nullopt, ParseError::InvalidDigit},
      {"++1", kMax, std::nullopt, ParseError::InvalidDigit},
      {" 1", kMax, std::nullopt, ParseError::InvalidDigit},
      {"1 ", kMax, std::nullopt, ParseError::InvalidDigit},
      {"1_000", kMax, std::nullopt, ParseError::InvalidDigit},
      {"0x10", kMax, std::nullopt, ParseError::InvalidDigit},
      {"\xEF\xBC\x91", kMax, std::nullopt, ParseError::InvalidDigit},  // fullwidth digit one
      {"70000x", 65535, std::nullopt, ParseError::InvalidDigit},       // a bad digit wins over overflow
  };
  for (const Case& c : cases) {
    // PrintToString puts quotes around the text, so the empty row and the rows with blanks stay
    // readable in a failure.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)) + " max " + std::to_string(c.max));
    const auto got = decimal::parse_unsigned(c.text, c.max);
    // Ends the test on a mismatch, because the branches below read the number or the error without
    // checking again.
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (c.value)
      EXPECT_EQ(*got, *c.value);
    else
      EXPECT_EQ(got.error(), c.error);
  }
}

TEST(Decimal, TypedFormIsBoundedByTheTargetType) {
  EXPECT_EQ(decimal::parse_unsigned<std::uint8_t>("255"), std::uint8_t{255});
  EXPECT_EQ(decimal::parse_unsigned<std::uint8_t>("256").error(), ParseError::Overflow);
  EXPECT_EQ(decimal::parse_unsigned<std::uint16_t>("+065535"), std::uint16_t{65535});
  EXPECT_EQ(decimal::parse_unsigned<std::uint16_t>("65536").error(), ParseError::Overflow);
  EXPECT_EQ(decimal::parse_unsigned<std::uint32_t>("4294967296").error(), ParseError::Overflow);
  EXPECT_EQ(decimal::parse_unsigned<std::uint32_t>("").error(), ParseError::Empty);
  // Evaluated while compiling, so the parser has to stay usable in constant expressions.
  static_assert(decimal::parse_unsigned<std::uint16_t>("80") == std::uint16_t{80});
}

}  // namespace
