/*
 * Tests whether the DNS settings name a geosite, parses sub-rule conditions for the rule scan and
 * steps through the regular files of a folder. For DNS, the RawDns overload only gathers the texts
 * into DnsGeositeSources; the other overload decides.
 */
#include "geodata/geodata_scans.hpp"

#include <system_error>

#include <koru_common/unicode_text.hpp>
#include <koru_rules/policy_key.hpp>

namespace koru_config::geodata_scans {

bool dns_policy_uses_geosite(const DnsGeositeSources& sources) {
  const auto names_geosite = [](std::string_view text) {
    auto entries = koru_rules::policy_key::parse_policy_key(text);
    auto it = entries.begin();
    return any_lowercase_match(it, entries.end());
  };
  for (std::string_view m : sources.response_rule_matches)
    if (names_geosite(m)) return true;
  for (std::string_view k : sources.nameserver_policy_keys)
    if (names_geosite(k)) return true;
  if (sources.proxy_server_nameserver_set) {
    for (std::string_view k : sources.proxy_server_policy_keys)
      if (names_geosite(k)) return true;
  }
  return false;
}

bool dns_policy_uses_geosite(const RawDns& dns) {
  DnsGeositeSources sources;
  if (dns.response_rules)
    for (const auto& rule : *dns.response_rules) sources.response_rule_matches.emplace_back(rule.match);
  if (dns.nameserver_policy)
    for (const auto& [pattern, value] : *dns.nameserver_policy)
      sources.nameserver_policy_keys.emplace_back(pattern);
  if (dns.proxy_server_nameserver_policy)
    for (const auto& [pattern, value] : *dns.proxy_server_nameserver_policy)
      sources.proxy_server_policy_keys.emplace_back(pattern);
  // An empty list counts the same as an absent one: the proxy-server policy keys are then not
  // looked at.
  sources.proxy_server_nameserver_set = dns.proxy_server_nameserver && !dns.proxy_server_nameserver->empty();
  return dns_policy_uses_geosite(sources);
}

std::optional<koru_rules::sub_rule_cond::Condition> parse_condition_for_scan(std::string text) {
  auto parsed = koru_rules::sub_rule_cond::parse_condition(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Each call resumes where the last one stopped, as `listing` is already past the returned entry.
// `folder` must be the directory being listed, since the type check joins it with the name.
std::optional<std::string> next_regular_file_name(std::filesystem::directory_iterator& listing,
                                                  const std::filesystem::path& folder) {
  const std::filesystem::directory_iterator end;
  while (listing != end) {
    // Copied before the increment, which replaces the entry.
    const std::string name = listing->path().filename().native();
    std::error_code ec;
    listing.increment(ec);
    // A failed step ends the listing, but the entry already read is still checked and may be
    // returned.
    if (ec) listing = end;
    if (!koru_common::unicode_text::is_utf8(name)) continue;
    std::error_code stat_ec;
    // status() follows symbolic links, so a link to a regular file counts.
    const auto status = std::filesystem::status(folder / name, stat_ec);
    if (stat_ec || !std::filesystem::is_regular_file(status)) continue;
    return name;
  }
  return std::nullopt;
}

}  // namespace koru_config::geodata_scans
