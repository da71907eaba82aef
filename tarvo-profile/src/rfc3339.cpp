#include "tarvo_profile/rfc3339.hpp"

#include <chrono>

#include <fmt/format.h>

namespace tarvo_profile::rfc3339 {

namespace {

using koru_common::fail;

constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kImpossible = "no possible date and time matching input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTrailing = "trailing input";
constexpr std::int64_t kDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (any year).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) noexcept {
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool at_end() const noexcept { return pos_ == s_.size(); }
  char peek() const noexcept { return s_[pos_]; }
  void skip() noexcept { ++pos_; }
  std::string_view rest() const noexcept { return s_.substr(pos_); }
  void advance(std::size_t n) noexcept { pos_ += n; }

  // Exactly `n` digits.
  koru_common::Result<unsigned, std::string_view> digits(std::size_t n) {
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (at_end()) return fail(kTooShort);
      if (!is_digit(peek())) return fail(kInvalid);
      v = v * 10 + static_cast<unsigned>(peek() - '0');
      skip();
    }
    return v;
  }

  koru_common::Result<void, std::string_view> literal(char c) {
    if (at_end()) return fail(kTooShort);
    if (peek() != c) return fail(kInvalid);
    skip();
    return {};
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// `n` digits within [lo, hi].
koru_common::Result<unsigned, std::string> field(Cursor& cur, std::size_t n, unsigned lo, unsigned hi) {
  auto read = cur.digits(n);
  if (!read) return fail(std::string(read.error()));
  if (*read < lo || *read > hi) return fail(std::string(kOutOfRange));
  return *read;
}

koru_common::Result<void, std::string> literal(Cursor& cur, char c) {
  if (auto lit = cur.literal(c); !lit) return fail(std::string(lit.error()));
  return {};
}

}  // namespace

Timestamp Timestamp::now() { return at(std::chrono::system_clock::now()); }

Timestamp Timestamp::at(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const std::int64_t secs = floor_div(ns, 1'000'000'000);
  return {secs, static_cast<std::uint32_t>(ns - secs * 1'000'000'000)};
}

koru_common::Result<Timestamp, std::string> parse(std::string_view text) {
  Cursor cur(text);
  const auto year = field(cur, 4, 0, 9999);
  if (!year) return fail(year.error());
  if (auto sep = literal(cur, '-'); !sep) return fail(sep.error());
  const auto month = field(cur, 2, 1, 12);
  if (!month) return fail(month.error());
  if (auto sep = literal(cur, '-'); !sep) return fail(sep.error());
  const auto day = field(cur, 2, 1, 31);
  if (!day) return fail(day.error());
  if (cur.at_end()) return fail(std::string(kTooShort));
  if (cur.peek() != 'T' && cur.peek() != 't' && cur.peek() != ' ') return fail(std::string(kInvalid));
  cur.skip();
  const auto hour = field(cur, 2, 0, 23);
  if (!hour) return fail(hour.error());
  if (auto sep = literal(cur, ':'); !sep) return fail(sep.error());
  const auto minute = field(cur, 2, 0, 59);
  if (!minute) return fail(minute.error());
  if (auto sep = literal(cur, ':'); !sep) return fail(sep.error());
  const auto second = field(cur, 2, 0, 60);
  if (!second) return fail(second.error());

  std::uint32_t nanos = 0;
  if (!cur.at_end() && cur.peek() == '.') {
    cur.skip();
    std::size_t count = 0;
    std::uint32_t scale = 100'000'000;
    while (!cur.at_end() && is_digit(cur.peek())) {
      // Digits past the ninth are below the resolution and dropped.
      if (count < 9) {
        nanos += static_cast<std::uint32_t>(cur.peek() - '0') * scale;
        scale /= 10;
      }
      ++count;
      cur.skip();
    }
    if (count == 0) return fail(std::string(cur.at_end() ? kTooShort : kInvalid));
  }

  while (!cur.at_end() && cur.peek() == ' ') cur.skip();
  if (cur.at_end()) return fail(std::string(kTooShort));
  std::int64_t offset = 0;
  const std::string_view rest = cur.rest();
  if (rest[0] == 'Z' || rest[0] == 'z') {
    cur.skip();
  } else if (rest.size() >= 3 && (rest[0] | 0x20) == 'u' && (rest[1] | 0x20) == 't' && (rest[2] | 0x20) == 'c') {
    cur.advance(3);
  } else if (rest[0] == '+' || rest[0] == '-') {
    const bool negative = rest[0] == '-';
    cur.skip();
    const auto off_hours = field(cur, 2, 0, 23);
  if (!off_hours) return fail(off_hours.error());
    if (!cur.at_end() && cur.peek() == ':') cur.skip();
    const auto off_minutes = field(cur, 2, 0, 59);
  if (!off_minutes) return fail(off_minutes.error());
    offset = (static_cast<std::int64_t>(*off_hours) * 60 + *off_minutes) * 60;
    if (negative) offset = -offset;
  } else {
    return fail(std::string(kInvalid));
  }
  if (!cur.at_end()) return fail(std::string(kTrailing));
  if (*day > days_in_month(*year, *month)) return fail(std::string(kImpossible));

  // A leap second is held as second 59 with a second's worth of nanoseconds.
  const unsigned held_second = *second == 60 ? 59 : *second;
  if (*second == 60) nanos += 1'000'000'000;
  const std::int64_t local = days_from_civil(*year, *month, *day) * kDay +
                             static_cast<std::int64_t>(*hour) * 3600 + *minute * 60 + held_second;
  return Timestamp{local - offset, nanos};
}

std::string format(const Timestamp& t, Zone zone) {
  const std::int64_t days = floor_div(t.seconds, kDay);
  const std::int64_t sod = t.seconds - days * kDay;
  const Civil c = civil_from_days(days);
  std::uint32_t nanos = t.nanos;
  std::int64_t second = sod % 60;
  if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    second += 1;  // the leap second
  }
  std::string out;
  out.reserve(40);
  if (c.year >= 0 && c.year <= 9999)
    fmt::format_to(std::back_inserter(out), "{:04}", c.year);
  else
    fmt::format_to(std::back_inserter(out), "{:+05}", c.year);
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, sod / 3600,
                 sod / 60 % 60, second);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0)
      fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
    else
      fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
  }
  out += zone == Zone::Z ? "Z" : "+00:00";
  return out;
}

}  // namespace tarvo_profile::rfc3339
