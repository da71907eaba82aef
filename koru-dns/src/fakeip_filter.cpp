#include "fakeip_filter.hpp"

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>

namespace koru_dns::fakeip {

namespace text = koru_common::unicode_text;

namespace {

constexpr std::string_view kTarget = "koru_dns::fakeip";

}  // namespace

FilterMode parse_filter_mode(const std::optional<std::string>& text) {
  if (!text) return FilterMode::Blacklist;
  if (*text == "whitelist" || *text == "white-list") return FilterMode::Whitelist;
  if (*text == "blacklist" || *text == "black-list") return FilterMode::Blacklist;
  koru_common::log::warn("koru_config::dns_parser",
                         fmt::format("dns.fake-ip-filter-mode '{}' unknown; using 'blacklist'", *text));
  return FilterMode::Blacklist;
}

FakeIpFilter FakeIpFilter::build(const std::vector<std::string>& patterns, FilterMode mode) {
  FakeIpFilter f;
  bool usable = false;
  for (const std::string& pattern : patterns) {
    const std::string_view trimmed = text::trim(pattern);
    if (trimmed.empty()) continue;
    if (trimmed == "+.*") {
      f.catch_all_ = true;
      usable = true;
      continue;
    }
    // The trie lower-cases, reads the "+.", "*." and "." forms and strips
    // trailing dots; it refuses a pattern whose name part is empty.
    if (f.trie_.insert_lowercased(trimmed)) {
      usable = true;
    } else {
      koru_common::log::warn(kTarget,
                             fmt::format("fakeip: skipper ignoring unparsable pattern '{}'", pattern));
    }
  }
  f.trie_.seal();
  f.whitelist_ = mode == FilterMode::Whitelist;
  f.empty_ = !usable;
  if (f.whitelist_ && f.empty_)
    koru_common::log::warn(
        kTarget,
        "fakeip: fake-ip-filter-mode=whitelist with empty filter bypasses ALL hosts; treating "
        "as 'skip nothing' instead");
  return f;
}

bool FakeIpFilter::matches(std::string_view lowered) const {
  if (catch_all_ && !text::strip_trailing_dots(lowered).empty()) return true;
  return trie_.contains(lowered);
}

bool FakeIpFilter::skips(std::string_view name) const {
  if (empty_) return false;
  // Patterns are stored lower-cased; a query name may come in any case.
  const bool hit =
      text::may_change_under_lowercase(name) ? matches(text::to_lower_full(name)) : matches(name);
  return whitelist_ ? !hit : hit;
}

}  // namespace koru_dns::fakeip
