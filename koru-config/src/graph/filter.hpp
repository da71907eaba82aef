#pragma once
// Member filters of proxy groups and proxy providers: the "filter" and
// "exclude-filter" regular expressions and the "exclude-type" words.
//
// Expressions are compiled with RE2 (linear-time matching, no look-around),
// since provider payloads and the names in them come from downloaded files.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <koru_common/enums.hpp>
#include <koru_common/result.hpp>

namespace re2 {
class RE2;
}

namespace koru_config {

using SharedRegex = std::shared_ptr<const re2::RE2>;

// The compiled "filter", "exclude-filter" and "exclude-type" of a group or a
// provider. Immutable; shared by the views made with it.
struct MemberFilter {
  SharedRegex filter;                      // keep names it matches somewhere
  SharedRegex exclude_filter;              // drop names it matches somewhere
  std::vector<std::string> exclude_types;  // lower case words

  // A proxy passes when the filter (if any) finds a match in its name, the
  // exclude filter (if any) finds none, and no exclude-type word equals its
  // kind's display name ignoring ASCII case ("ss" also stands for
  // Shadowsocks).
  bool keeps(std::string_view name, koru_common::AdapterType kind) const;
  // The exclude-type test alone.
  bool excludes_kind(koru_common::AdapterType kind) const;
};

using MemberFilterPtr = std::shared_ptr<const MemberFilter>;

namespace filter {

// The expression of `key` ("filter", "exclude-filter"), or none when the
// pattern is absent. A pattern that does not compile gives
// "{key} regex error: {reason}{hint}", the hint pointing to the
// filter/exclude-filter split when the pattern holds a look-around group.
koru_common::Result<SharedRegex, std::string> reject_lookaround(std::string_view key,
                                                                const std::optional<std::string>& pattern);

// The "exclude-type" words: every entry split at '|', each piece trimmed of
// Unicode white space and lower-cased (Unicode); empty pieces dropped; order kept.
std::vector<std::string> collect_patterns(std::span<const std::string> entries);

// Whether the expression finds a match anywhere in the text.
bool partial_match(const re2::RE2& regex, std::string_view text);

}  // namespace filter
}  // namespace koru_config
