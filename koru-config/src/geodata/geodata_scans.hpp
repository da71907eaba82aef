#pragma once
// The geodata scans of a load: whether the DNS block names a geosite
// category, the SUB-RULE conditions parsed for the scan, and the regular files
// of a geodata folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document/blocks/dns_block.hpp"
#include <koru_rules/sub_rule_cond.hpp>

namespace koru_config::geodata_scans {

// Consumes texts from [it, end) until one begins, ASCII-lower-cased, with
// "geosite:"; true then (the texts behind it stay), false at the end.
template <class It>
bool any_lowercase_match(It& it, It end) {
  while (it != end) {
    std::string text = std::move(*it);
    ++it;
    if (text.size() >= 8) {
      bool match = true;
      static constexpr std::string_view kPrefix = "geosite:";
      for (std::size_t i = 0; i < kPrefix.size() && match; ++i) {
        const char c = text[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        match = lower == kPrefix[i];
      }
      if (match) return true;
    }
  }
  return false;
}

// The DNS texts that the geosite test reads.
struct DnsGeositeSources {
  std::vector<std::string_view> response_rule_matches;
  std::vector<std::string_view> nameserver_policy_keys;
  std::vector<std::string_view> proxy_server_policy_keys;
  bool proxy_server_nameserver_set = false;  // present with at least one entry
};

// True when a response-rule match, a nameserver-policy key or (while
// "proxy-server-nameserver" has entries) a proxy-server policy key names a
// geosite category.
bool dns_policy_uses_geosite(const DnsGeositeSources& sources);
// The same over the read "dns" block: the "match" of every response rule, the
// "nameserver-policy" patterns and the "proxy-server-nameserver-policy"
// patterns.
bool dns_policy_uses_geosite(const RawDns& dns);

// The condition of a SUB-RULE line, parsed for the geodata scan; none when
// it does not parse (the error is dropped and nothing is logged).
std::optional<koru_rules::sub_rule_cond::Condition> parse_condition_for_scan(std::string text);

// The next entry name of the listing that is valid UTF-8 and, following
// links, a regular file inside `folder`; none when the listing ends. Entries
// that cannot be read or tested are skipped; a listing that fails to advance
// ends.
std::optional<std::string> next_regular_file_name(std::filesystem::directory_iterator& listing,
                                                  const std::filesystem::path& folder);

}  // namespace koru_config::geodata_scans
