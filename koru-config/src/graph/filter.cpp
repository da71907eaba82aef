/*
 * Decides which proxies a group or provider keeps, by name and by kind. reject_lookaround and
 * collect_patterns turn the configured strings into compiled expressions and lower-case words, and
 * MemberFilter then applies them to each candidate. The name expressions run first, the kind test
 * last.
 */
#include "graph/filter.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <koru_common/unicode_text.hpp>
#include <koru_trie/text.hpp>

namespace koru_config {

namespace {

using koru_common::unicode_text::iequals_ascii;

}  // namespace

bool MemberFilter::excludes_kind(koru_common::AdapterType kind) const {
  const std::string_view display = koru_common::to_string(kind);
  for (const auto& word : exclude_types) {
    if (iequals_ascii(word, display)) return true;
    // An exact comparison is enough because collect_patterns has already lower-cased the words.
    if (word == "ss" && kind == koru_common::AdapterType::Shadowsocks) return true;
  }
  return false;
}

bool MemberFilter::keeps(std::string_view name, koru_common::AdapterType kind) const {
  // A null expression means none was configured and lets every name through this step.
  if (filter && !filter::partial_match(*filter, name)) return false;
  if (exclude_filter && filter::partial_match(*exclude_filter, name)) return false;
  return !excludes_kind(kind);
}

namespace filter {

bool partial_match(const re2::RE2& regex, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), regex);
}

koru_common::Result<SharedRegex, std::string> reject_lookaround(std::string_view key,
                                                                const std::optional<std::string>& pattern) {
  if (!pattern) return SharedRegex{};
  re2::RE2::Options options;
  // Keeps RE2 from logging a bad pattern itself; the reason goes back in the result instead.
  options.set_log_errors(false);
  auto regex = std::make_shared<re2::RE2>(re2::StringPiece(pattern->data(), pattern->size()), options);
  if (regex->ok()) return SharedRegex(std::move(regex));
  const std::string_view p = *pattern;
  // Searched only after compilation has failed, so it affects the hint and never whether a pattern
  // is accepted.
  const bool lookaround = p.find("(?=") != std::string_view::npos ||
                          p.find("(?!") != std::string_view::npos || p.find("(?<") != std::string_view::npos;
  return koru_common::fail(fmt::format(
      "{} regex error: {}{}", key, regex->error(),
      lookaround ? "; look-around assertions are not supported — split the pattern into `filter` + "
                   "`exclude-filter` instead"
                 : ""));
}

std::vector<std::string> collect_patterns(std::span<const std::string> entries) {
  std::vector<std::string> words;
  for (const auto& entry : entries) {
    std::string_view rest = entry;
    // "ss| Vmess||" yields "ss" and "vmess". The piece after the last bar is handled before the
    // break, so an entry without a bar gives one word.
    while (true) {
      const auto bar = rest.find('|');
      const std::string_view piece = koru_trie::text::trim(rest.substr(0, bar));
      if (!piece.empty()) words.push_back(koru_trie::text::to_lower_full(piece));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
  }
  return words;
}

}  // namespace filter
}  // namespace koru_config
