/*
 * Splits comma-separated DNS policy keys into single keys and reports patterns or orderings that
 * would have no effect. check_domain_pattern turns a bad pattern into an error in strict mode and
 * into a log warning otherwise, while the order check does no more than warn. The functions share
 * no state. Pieces made while splitting are views into the caller's text and are copied into
 * strings before they are returned.
 */
#include "koru_rules/policy_key.hpp"

#include <fmt/format.h>

#include "koru_common/log.hpp"
#include "koru_rules/payload.hpp"
#include "koru_trie/text.hpp"
#include "unicode_case.hpp"

namespace koru_rules::policy_key {
namespace {

constexpr std::string_view kTarget = "koru_config::dns_parser";

// Splits at every ',', trims the pieces and drops empty ones.
std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const auto c = text.find(',');
    const std::string_view piece = koru_trie::text::trim(text.substr(0, c));
    if (!piece.empty()) out.push_back(piece);
    if (c == std::string_view::npos) break;
    text.remove_prefix(c + 1);
  }
  return out;
}

}  // namespace

koru_common::Result<void, std::string> check_domain_pattern(std::string_view field, std::string_view pattern,
                                                            bool strict) {
  const DomainPatternClass c = classify_domain_pattern(pattern);
  if (c == DomainPatternClass::Valid) return {};
  const std::string_view reason = domain_pattern_reason(c);
  if (strict) return koru_common::fail(fmt::format("{}: '{}' {} (strict mode)", field, pattern, reason));
  koru_common::log::warn(kTarget, fmt::format("{}: '{}' {}; it can never match", field, pattern, reason));
  return {};
}

// The prefix test runs on a lowercased copy while the pieces are cut from the original, so their
// case survives: 'GEOSITE:CN, Private' gives 'geosite:CN' and 'geosite:Private'. A blank key or a
// bare prefix gives an empty list.
std::vector<std::string> parse_policy_key(std::string_view key) {
  std::vector<std::string> out;
  const std::string_view k = koru_trie::text::trim(key);
  if (k.empty()) return out;
  const std::string lower = detail::ascii_lower(k);
  std::string_view prefix;
  if (k.size() >= 8 && lower.starts_with("geosite:"))
    prefix = "geosite:";
  else if (k.size() >= 9 && lower.starts_with("rule-set:"))
    prefix = "rule-set:";
  if (!prefix.empty()) {
    for (std::string_view piece : split_pieces(k.substr(prefix.size())))
      out.push_back(fmt::format("{}{}", prefix, piece));
    return out;
  }
  for (std::string_view piece : split_pieces(k)) out.emplace_back(piece);
  return out;
}

void check_policy_key_order(std::string_view key, const PolicyValue& value,
                            const std::vector<EarlierKey>& earlier) {
  // Wildcard keys have no single name to probe with, so they are left out; '+.example.com' is
  // probed as 'example.com'.
  if (key.starts_with("*.") || key.starts_with('.')) return;
  const std::string_view probe = key.starts_with("+.") ? key.substr(2) : key;
  for (const EarlierKey& e : earlier) {
    // With equal values the order makes no difference to the result, so no warning is due.
    if (e.value == value) continue;
    if (e.matcher && e.matcher(probe)) {
      koru_common::log::warn(
          kTarget,
          fmt::format("nameserver-policy: '{}' is written after '{}', which already matches '{}'; the first "
                      "matching key wins, so move '{}' above it to override it",
                      key, e.key, probe, key));
      return;
    }
  }
}

}  // namespace koru_rules::policy_key
