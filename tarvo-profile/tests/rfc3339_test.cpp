// Time stamps: the lenient reader's accepted forms and its messages, the
// conversion to UTC, and the writer's fraction digits, years and zones.

#include <gtest/gtest.h>

#include "tarvo_profile/rfc3339.hpp"

namespace {

namespace rfc3339 = tarvo_profile::rfc3339;

// "text" read and written back, or "error: <message>".
std::string round(std::string_view text) {
  // Success and failure both end up as one string, so each table below needs just an input and an
  // expected text.
  auto t = rfc3339::parse(text);
  return t ? rfc3339::format(*t) : "error: " + t.error();
}

TEST(Rfc3339, ReadsLenientFormsIntoUtc) {
  // The offset is subtracted: 20:30 at -0330 becomes 24:00, which is midnight of the next day, and
  // 00:30 at +01:00 falls back into the previous year. Fraction digits past the ninth are dropped,
  // and second 60 is kept, not carried into the next minute.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2024-05-01T00:00:00Z", "2024-05-01T00:00:00Z"},
      {"2024-05-01 08:00:00 +08:00", "2024-05-01T00:00:00Z"},
      {"2024-05-01T08:00:00+08:00", "2024-05-01T00:00:00Z"},
      {"2024-05-01t00:00:00z", "2024-05-01T00:00:00Z"},
      {"2024-05-01T00:00:00utc", "2024-05-01T00:00:00Z"},
      {"2024-05-01T00:00:00 UtC", "2024-05-01T00:00:00Z"},
      {"2024-04-30T20:30:00-0330", "2024-05-01T00:00:00Z"},
      {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z"},
      {"2024-05-01T00:00:00.1Z", "2024-05-01T00:00:00.100Z"},
      {"2024-05-01T00:00:00.123456789123Z", "2024-05-01T00:00:00.123456789Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
      {"2016-12-31T23:59:60.5Z", "2016-12-31T23:59:60.500Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999+00:00", "9999-12-31T23:59:59.999999999Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(round(in), out) << in;
}

TEST(Rfc3339, RefusesWithTheParsersMessages) {
  // A field outside its own limits, such as month 13 or second 61, is "out of range". Fields that
  // are fine alone but name no real day, such as 29 February 2023, get the "no possible date"
  // message. Blanks before or after the stamp are refused, though one before the offset is
  // accepted.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2024-05-01", "premature end of input"},
      {"", "premature end of input"},
      {"2024-05-01T00:00:00", "premature end of input"},
      {"2024-05-01T00:00:00.", "premature end of input"},
      {"2024-05-01T00:00:00Zx", "trailing input"},
      {"2024-05-01T00:00:00+08:00 ", "trailing input"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T00:00:61Z", "input is out of range"},
      {"2024-05-01T00:00:00+24:00", "input is out of range"},
      {"2024-05-01T00:00:00+01:60", "input is out of range"},
      {"2023-02-29T00:00:00Z", "no possible date and time matching input"},
      {"2024-04-31T00:00:00Z", "no possible date and time matching input"},
      {"2024/05/01T00:00:00Z", "input contains invalid characters"},
      {"2024-05-01X00:00:00Z", "input contains invalid characters"},
      {"2024-05-01T00:00:00.xZ", "input contains invalid characters"},
      {"2024-05-01T00:00:00EST", "input contains invalid characters"},
      {" 2024-05-01T00:00:00Z", "input contains invalid characters"},
      {"24-05-01T00:00:00Z", "input contains invalid characters"},
  };
  for (const auto& [in, message] : cases) EXPECT_EQ(round(in), "error: " + std::string(message)) << in;
}

TEST(Rfc3339, WritesFractionYearsAndZones) {
  const std::int64_t base = 1'714'521'600;  // 2024-05-01T00:00:00Z
  // The fraction takes the shortest of zero, three, six or nine digits that loses nothing:
  // 123'456'000 needs six, 123'456'700 needs nine. Years outside 0000 to 9999 are written with a
  // sign.
  const std::pair<rfc3339::Timestamp, std::string_view> cases[] = {
      {{base, 0}, "2024-05-01T00:00:00Z"},
      {{base, 120'000'000}, "2024-05-01T00:00:00.120Z"},
      {{base, 123'456'000}, "2024-05-01T00:00:00.123456Z"},
      {{base, 123'456'700}, "2024-05-01T00:00:00.123456700Z"},
      {{base, 1}, "2024-05-01T00:00:00.000000001Z"},
      {{253'402'300'800, 0}, "+10000-01-01T00:00:00Z"},
      {{-62'167'219'201, 0}, "-0001-12-31T23:59:59Z"},
  };
  for (const auto& [t, text] : cases) {
    EXPECT_EQ(rfc3339::format(t), text);
    // Only years 0000 to 9999 are read back. The bounds are the first second of year 0 and the
    // first second of year 10000, the latter excluded, so the last two rows check writing alone.
    if (t.seconds >= -62'167'219'200 && t.seconds < 253'402'300'800) {
      EXPECT_EQ(rfc3339::parse(text), t) << text;
    }
  }
  // The zone argument changes just the suffix, not the time.
  EXPECT_EQ(rfc3339::format({base, 120'000'000}, rfc3339::Zone::PlusZero), "2024-05-01T00:00:00.120+00:00");
}

TEST(Rfc3339, OrderFollowsDateTimeAndFractionAcrossALeapSecond) {
  const auto a = *rfc3339::parse("2016-12-31T23:59:59.900Z");
  // Carrying second 60 into the next minute would put this after b, and cutting it to 59 would put
  // it before a. Either way one of the two comparisons below fails.
  const auto leap = *rfc3339::parse("2016-12-31T23:59:60.100Z");
  const auto b = *rfc3339::parse("2017-01-01T00:00:00Z");
  EXPECT_LT(a, leap);
  EXPECT_LT(leap, b);
  const auto now = rfc3339::Timestamp::now();
  EXPECT_LT(now.nanos, 1'000'000'000u);
  // Relies on the machine's clock being set later than the start of 2017.
  EXPECT_GT(now, b);
}

}  // namespace
