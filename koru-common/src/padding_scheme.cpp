#include "koru_common/padding_scheme.hpp"

#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "koru_common/unicode_text.hpp"

namespace koru_common::padding_scheme {

namespace {

constexpr std::string_view kSizeMessage = "padding size must be between 1 and 65535";

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

Result<std::uint16_t, std::string> PaddingScheme::parse_size(std::string_view text) {
  const auto v =
      unicode_text::parse_ascii_decimal(unicode_text::trim(text), std::numeric_limits<std::uint16_t>::max());
  if (!v || *v == 0) return fail(std::string(kSizeMessage));
  return static_cast<std::uint16_t>(*v);
}

Result<std::uint32_t, std::string> PaddingScheme::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxSchemeBytes)
    return fail(fmt::format("padding scheme exceeds {} bytes \u2014 it must fit one frame", kMaxSchemeBytes));
  const std::string text = unicode_text::utf8_lossy(bytes);
  const std::string_view all(text);

  // (key, value) in the order of each key's first line; later lines replace the value.
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  std::unordered_map<std::string_view, std::size_t> index;
  std::optional<std::string_view> stop;
  std::size_t pos = 0;
  while (pos <= all.size()) {
    std::size_t nl = all.find('\n', pos);
    if (nl == std::string_view::npos) nl = all.size();
    std::string_view line = all.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (unicode_text::trim(key) == "stop") stop = value;
    auto [it, inserted] = index.try_emplace(key, pairs.size());
    if (inserted)
      pairs.emplace_back(key, value);
    else
      pairs[it->second].second = value;
  }

  if (!stop) return fail(std::string("missing 'stop' in padding scheme"));
  const auto stop_value = unicode_text::parse_ascii_decimal(unicode_text::trim(*stop), kU32Max);
  if (!stop_value) return fail(std::string("invalid 'stop' value"));

  for (const auto& [key, value] : pairs) {
    if (!unicode_text::parse_ascii_decimal(key, kU32Max)) continue;
    std::uint64_t budget = 0;
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = value.find(',', start);
      const std::size_t len = comma == std::string_view::npos ? std::string_view::npos : comma - start;
      const std::string_view item = unicode_text::trim(value.substr(start, len));
      if (item != "c") {
        const std::size_t dash = item.find('-');
        if (dash == std::string_view::npos) return fail(std::string("invalid padding range"));
        auto lo = parse_size(item.substr(0, dash));
        if (!lo) return fail(std::move(lo.error()));
        auto hi = parse_size(item.substr(dash + 1));
        if (!hi) return fail(std::move(hi.error()));
        budget += std::max(*lo, *hi) + kRangeOverhead;
        if (budget > kMaxPacketBudget) return fail(std::string("padding for one packet exceeds 1 MiB"));
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return static_cast<std::uint32_t>(*stop_value);
}

}  // namespace koru_common::padding_scheme
