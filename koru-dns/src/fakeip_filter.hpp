#pragma once
// Which names fake-IP mode leaves alone: the "fake-ip-filter" patterns in a
// domain trie, read as a blacklist (matching names are resolved for real) or
// a whitelist (only matching names are faked). Built once by set-up and read
// without locks afterwards.
//
//   +.site.test   site.test and every name under it
//   *.site.test   names with exactly one label in front of site.test
//   .site.test    names under site.test, not site.test itself
//   +.*           every non-empty name
//   site.test     that name only

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <koru_trie/trie.hpp>

namespace koru_dns::fakeip {

enum class FilterMode : std::uint8_t { Blacklist, Whitelist };

// Exact, case-sensitive: "whitelist"/"white-list", "blacklist"/"black-list";
// absent means blacklist; anything else warns and means blacklist.
FilterMode parse_filter_mode(const std::optional<std::string>& text);

class FakeIpFilter {
 public:
  // Never fails: unparsable patterns are logged and left out. An empty
  // whitelist warns and skips nothing.
  static FakeIpFilter build(const std::vector<std::string>& patterns, FilterMode mode);

  // True when the name is to be resolved for real instead of faked. The name
  // is compared lower-cased; trailing dots are ignored.
  bool skips(std::string_view name) const;

  bool whitelist() const noexcept { return whitelist_; }
  bool catch_all() const noexcept { return catch_all_; }
  // No usable pattern (the catch-all counts as usable): nothing is skipped.
  bool empty() const noexcept { return empty_; }

 private:
  bool matches(std::string_view lowered) const;

  koru_trie::DomainTrie<> trie_;
  bool whitelist_ = false;
  bool catch_all_ = false;
  bool empty_ = true;
};

}  // namespace koru_dns::fakeip
