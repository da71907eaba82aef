#pragma once
// Unsigned decimal integers read from text, with the failure reasons every
// number field of the configuration and the rules reports.

#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>

#include "koru_common/result.hpp"

namespace koru_common::decimal {

enum class ParseError : std::uint8_t { Empty, InvalidDigit, Overflow };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
constexpr std::string_view to_string(ParseError e) noexcept {
  switch (e) {
    case ParseError::Empty:
      return "cannot parse integer from empty string";
    case ParseError::InvalidDigit:
      return "invalid digit found in string";
    case ParseError::Overflow:
      return "number too large to fit in target type";
  }
  return "";
}

// An optional single leading '+' followed by ASCII digits (leading zeros
// allowed, no trimming) whose value is at most `max`. A lone "+" is an invalid
// digit, and a bad digit anywhere wins over an overflow before it.
constexpr Result<std::uint64_t, ParseError> parse_unsigned(std::string_view text,
                                                           std::uint64_t max = UINT64_MAX) noexcept {
  if (text.empty()) return fail(ParseError::Empty);
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return fail(ParseError::InvalidDigit);
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return fail(ParseError::InvalidDigit);
    if (overflow) continue;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > max / 10 || (value == max / 10 && digit > max % 10))
      overflow = true;
    else
      value = value * 10 + digit;
  }
  if (overflow) return fail(ParseError::Overflow);
  return value;
}

// The same reader bounded by the range of T: parse_unsigned<std::uint16_t>("65536") overflows.
template <std::unsigned_integral T>
constexpr Result<T, ParseError> parse_unsigned(std::string_view text) noexcept {
  const auto value = parse_unsigned(text, std::numeric_limits<T>::max());
  if (!value) return fail(value.error());
  return static_cast<T>(*value);
}

}  // namespace koru_common::decimal
