#pragma once
// Validation of a padding scheme: the text that tells a padded session how to
// pad the first packets of a connection.
//
//   stop=8
//   0=30-30
//   1=100-400
//   2=400-500,c,500-1000
//
// Lines end at a line feed (a carriage return before it is dropped) and split
// at their first "=". The line whose trimmed key is "stop" gives the packet
// number at which padding stops; a line whose key, as written, is a decimal
// number is a packet line: comma-separated items, each a check mark "c" or a
// range "min-max" of padding sizes (1..65535). Other lines are ignored; the
// last line of one key counts. A packet line may ask for at most 1 MiB
// (each range counts its larger bound plus 7).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "koru_common/result.hpp"

namespace koru_common::padding_scheme {

inline constexpr std::size_t kMaxSchemeBytes = 65535;
inline constexpr std::uint64_t kMaxPacketBudget = 1048576;
inline constexpr std::uint64_t kRangeOverhead = 7;

class PaddingScheme {
 public:
  // Checks a whole scheme; returns its stop value or the first problem as a
  // message. Invalid UTF-8 is replaced by U+FFFD before the lines are read.
  static Result<std::uint32_t, std::string> parse(std::span<const std::uint8_t> bytes);
  static Result<std::uint32_t, std::string> parse(std::string_view text) {
    return parse(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  // One side of a range, trimmed: a padding size from 1 to 65535.
  static Result<std::uint16_t, std::string> parse_size(std::string_view text);
};

}  // namespace koru_common::padding_scheme
