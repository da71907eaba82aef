#pragma once
// Points in time as the application's records hold them (UTC, nanosecond
// resolution) and their RFC 3339 text: a lenient reader that takes any offset
// and converts to UTC, and a writer of UTC with 0, 3, 6 or 9 fraction digits.
//
//   auto t = rfc3339::parse("2024-05-01 08:00:00 +08:00");   // 2024-05-01T00:00:00Z
//   std::string text = rfc3339::format(*t);

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <koru_common/result.hpp>

namespace tarvo_profile::rfc3339 {

struct Timestamp {
  // Seconds since 1970-01-01T00:00:00Z; a leap second counts as the second 59
  // before it.
  std::int64_t seconds = 0;
  // Below 1,000,000,000, or up to 1,999,999,999 in a leap second: ordering by
  // (seconds, nanos) compares date, then time of day, then the fraction.
  std::uint32_t nanos = 0;

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;

  // The system clock's reading.
  static Timestamp now();
  // A reading of the system clock (or a clock's `wall_now()`).
  static Timestamp at(std::chrono::system_clock::time_point t);
};

// Reads an RFC 3339 date-time: date, "T" (also "t" or a blank), time with an
// optional fraction, optional blanks, then "Z", "z", "UTC" in any case or a
// signed offset of hours and minutes below 24 hours. Fails with one of
// "input is out of range", "no possible date and time matching input",
// "input contains invalid characters", "premature end of input" or
// "trailing input".
koru_common::Result<Timestamp, std::string> parse(std::string_view text);

// How the zero offset is written: "Z" in the stored records, "+00:00" in the
// service's answers.
enum class Zone : std::uint8_t { Z, PlusZero };

// "2024-05-01T00:00:00Z", "...:00.120Z", "...:00.123456Z", "...:00.123456700Z";
// years outside 0 to 9999 with a sign ("+10000", "-0001"); a leap second as
// second 60.
std::string format(const Timestamp& t, Zone zone = Zone::Z);

}  // namespace tarvo_profile::rfc3339
