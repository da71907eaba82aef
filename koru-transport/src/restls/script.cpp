#include "restls/script.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <openssl/rand.h>

#include <koru_common/unicode_text.hpp>

namespace koru_transport::restls::script {

using koru_common::fail;

namespace {

// Reads a run of digits at `pos`; the value, or the overflow reason.
std::optional<std::uint32_t> digits(std::string_view s, std::size_t& pos, bool& overflow) {
  std::uint32_t v = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + static_cast<std::uint32_t>(s[pos] - '0');
    ++pos;
    if (v > 32768) {
      overflow = true;
      return std::nullopt;
    }
  }
  return v;
}

}  // namespace

std::uint32_t sample(std::uint32_t base, std::uint32_t range) {
  if (range == 0) return base;
  // Lemire's widening multiplication with rejection: unbiased.
  for (;;) {
    std::uint32_t x = 0;
    RAND_bytes(reinterpret_cast<std::uint8_t*>(&x), sizeof x);
    const std::uint64_t m = static_cast<std::uint64_t>(x) * range;
    const auto low = static_cast<std::uint32_t>(m);
    if (low < range) {
      const std::uint32_t threshold = (0u - range) % range;
      if (low < threshold) continue;
    }
    return base + static_cast<std::uint32_t>(m >> 32);
  }
}

koru_common::Result<std::vector<Item>, TransportError> parse(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact += c;
  std::vector<Item> out;
  std::size_t start = 0;
  while (start <= compact.size()) {
    const auto comma = compact.find(',', start);
    const std::string_view piece = std::string_view(compact).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? compact.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    auto bad = [&](std::string_view reason) {
      return fail(TransportError::config("restls: invalid script " +
                                         koru_common::unicode_text::debug_quoted(piece) + ": " +
                                         std::string(reason)));
    };
    Item item;
    std::size_t pos = 0;
    bool overflow = false;
    auto target = digits(piece, pos, overflow);
    if (overflow) return bad("target len overflow");
    if (*target > 32767) return bad("target len > 32767");
    item.target = *target;
    if (pos < piece.size() && (piece[pos] == '~' || piece[pos] == '?')) {
      const bool fixed = piece[pos] == '?';
      ++pos;
      auto range = digits(piece, pos, overflow);
      if (overflow) return bad("random range overflow");
      if (*range > 32767) return bad("random target range > 32767");
      if (item.target + *range > 32768) return bad("random target len > 32768");
      if (fixed) {
        item.target = sample(item.target, *range);
      } else {
        item.range = *range;
      }
    }
    if (pos < piece.size()) {
      if (piece[pos] != '<') return bad("unexpected content");
      ++pos;
      std::uint32_t count = 0;
      while (pos < piece.size()) {
        const char c = piece[pos];
        if (c < '0' || c > '9') return bad("trailing garbage after '<'");
        count = count * 10 + static_cast<std::uint32_t>(c - '0');
        if (count > 32768) return bad("response count overflow");
        ++pos;
      }
      if (count > 254) return bad("response count >= 255");
      item.response = true;
      item.count = static_cast<std::uint8_t>(count);
    }
    out.push_back(item);
  }
  return out;
}

RecordPlan plan_record(std::size_t d, std::size_t i, const std::vector<Item>& script, std::size_t o) {
  RecordPlan plan;
  std::size_t t = d;
  if (i < script.size()) {
    const Item& item = script[i];
    t = sample(item.target, item.range);
    if (item.response) {
      plan.command = 1;
      plan.count = item.count;
    }
  }
  std::size_t p = 0;
  if (t > d) {
    p = t - d;
  } else if (t == 0) {
    p = 19 + sample(0, 100);
  }
  plan.total = std::min<std::size_t>(o + std::min(d, t) + p, 16384);
  const std::size_t room = plan.total > o ? plan.total - o : 0;
  plan.padding = std::min(room, p);
  plan.data = room - plan.padding;
  return plan;
}

}  // namespace koru_transport::restls::script
