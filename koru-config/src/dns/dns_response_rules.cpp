// The "response-rules" of the DNS section: conditions, query types and actions.

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include <koru_common/decimal.hpp>
#include "dns/dns_parser.hpp"
#include <koru_rules/geosite.hpp>
#include <koru_rules/rule_set.hpp>

#include "dns/dns_text.hpp"
#include "config_fail.hpp"

namespace koru_config::dns_parser {
namespace {

using koru_common::fail;
using koru_common::Result;
using namespace koru_dns::resolver;
namespace decimal = koru_common::decimal;

constexpr std::array<std::pair<std::string_view, std::uint16_t>, 36> kTypes{{
    {"A", 1},           {"AAAA", 28},    {"ANAME", 65305}, {"ANY", 255},  {"*", 255},         {"AXFR", 252},
    {"CAA", 257},       {"CDNSKEY", 60}, {"CDS", 59},      {"CERT", 37},  {"CNAME", 5},       {"CSYNC", 62},
    {"DNSKEY", 48},     {"DS", 43},      {"HINFO", 13},    {"HTTPS", 65}, {"KEY", 25},        {"MX", 15},
    {"NAPTR", 35},      {"NS", 2},       {"NSEC", 47},     {"NSEC3", 50}, {"NSEC3PARAM", 51}, {"NULL", 10},
    {"OPENPGPKEY", 61}, {"PTR", 12},     {"RRSIG", 46},    {"SIG", 24},   {"SMIMEA", 53},     {"SOA", 6},
    {"SRV", 33},        {"SSHFP", 44},   {"SVCB", 64},     {"TLSA", 52},  {"TSIG", 250},      {"TXT", 16},
}};

bool has_type(const std::vector<std::uint16_t>& types, std::uint16_t t) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

}  // namespace

Result<std::uint16_t, ConfigError> parse_query_type(std::string_view text) {
  std::string upper(detail::trim_ascii(text));
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper.starts_with("TYPE")) {
    auto n = decimal::parse_unsigned<std::uint16_t>(std::string_view(upper).substr(4));
    if (!n)
      return invalid_document(
          fmt::format("invalid numeric DNS query type: {}", decimal::to_string(n.error())));
    return *n;
  }
  for (const auto& [name, number] : kTypes)
    if (upper == name) return number;
  return invalid_document(fmt::format("invalid DNS query type: unknown record type '{}'", upper));
}

Result<ResponseRule, ConfigError> compile_response_rule(
    const RawResponseRule& entry, std::size_t index,
    const std::shared_ptr<const koru_rules::GeoSiteSets>& geosite,
    const koru_rules::RuleProviderTable* rule_providers) {
  (void)index;
  ResponseRule rule;
  if (entry.types) {
    if (entry.types->empty())
      return invalid_document(std::string("types must contain at least one query type"));
    for (const auto& t : *entry.types) {
      auto n = parse_query_type(t);
      if (!n) return fail(std::move(n.error()));
      rule.types.push_back(*n);
    }
  }

  using Kind = ResponseRuleAction::Kind;
  switch (entry.action.kind) {
    case Kind::Nodata:
      rule.action = ResponseAction::NoData;
      break;
    case Kind::Refused:
      rule.action = ResponseAction::Refused;
      break;
    case Kind::Address:
      rule.action = ResponseAction::Address;
      break;
    case Kind::FakeIp:
      rule.action = ResponseAction::FakeIp;
      break;
    case Kind::Forward:
      rule.action = ResponseAction::Forward;
      break;
  }
  if (rule.action != ResponseAction::Address) {
    if (entry.address || entry.ttl)
      return invalid_document(std::string("address and ttl are only valid for the address action"));
    if (rule.action == ResponseAction::FakeIp && !rule.types.empty() && !has_type(rule.types, 1) &&
        !has_type(rule.types, 28))
      return invalid_document(std::string(
          "fake-ip answers only A/AAAA queries; the rule needs an address-family type or no types"));
  } else {
    if (!entry.address) return invalid_document(std::string("address action requires an IP address"));
    const bool v6 = entry.address->is_v6();
    if (!rule.types.empty() && !has_type(rule.types, v6 ? 28 : 1))
      return invalid_document(
          fmt::format("address {} answers only {} queries; the rule needs that type or no types",
                      entry.address->to_string(), v6 ? "AAAA" : "A"));
    rule.address = entry.address;
    rule.ttl = entry.ttl.value_or(60);
  }

  const std::vector<std::string> entries = koru_rules::policy_key::parse_policy_key(entry.match);
  if (entries.empty()) return invalid_document(std::string("match must contain a domain condition"));
  std::vector<koru_rules::DomainMatcher> matchers;
  std::vector<std::string> patterns;
  bool everything = false;
  for (const std::string& e : entries) {
    const std::string lower = detail::ascii_lowercase(e);
    if (lower.starts_with("geosite:")) {
      const std::string category = lower.substr(8);
      if (category.empty()) return invalid_document(std::string("geosite category is empty"));
      if (!geosite) return invalid_document(std::string("geosite condition requires a loaded database"));
      matchers.push_back(koru_rules::domain_matcher::geosite(geosite, category));
    } else if (lower.starts_with("rule-set:")) {
      const std::string name(detail::trim_ascii(std::string_view(e).substr(9)));
      if (name.empty()) return invalid_document(std::string("'rule-set:' key has an empty provider name"));
      auto provider = rule_providers ? rule_providers->get(name) : nullptr;
      if (!provider) return invalid_document(fmt::format("unknown rule-set: {}", name));
      if (provider->behavior() == koru_rules::RuleSetBehavior::IpCidr)
        return invalid_document(fmt::format("rule-set '{}' must use domain or classical behavior", name));
      matchers.push_back(koru_rules::domain_matcher::rule_set(std::move(provider)));
    } else if (e.find(':') != std::string::npos) {
      return invalid_document(fmt::format("unsupported match prefix: {}", e));
    } else if (e == "*") {
      everything = true;
    } else {
      auto checked = koru_rules::policy_key::check_domain_pattern("dns.response-rules.match", e, true);
      if (!checked) return invalid_document(std::move(checked.error()));
      patterns.push_back(e);
    }
  }
  if (everything) {
    matchers.push_back(koru_rules::domain_matcher::always());
  } else if (!patterns.empty()) {
    koru_trie::DomainTrie<> trie;
    for (const auto& p : patterns) trie.insert_lowercased(p);
    matchers.push_back(koru_rules::domain_matcher::trie_set(std::move(trie)));
  }
  rule.condition = koru_rules::domain_matcher::any_of(std::move(matchers));
  return rule;
}

Result<std::vector<ResponseRule>, ConfigError> build_response_rules(
    const std::vector<RawResponseRule>& rules, const std::shared_ptr<const koru_rules::GeoSiteSets>& geosite,
    const koru_rules::RuleProviderTable* rule_providers) {
  std::vector<ResponseRule> out;
  out.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    auto rule = compile_response_rule(rules[i], i, geosite, rule_providers);
    if (!rule) return fail(std::move(rule.error()).with_context(fmt::format("dns.response-rules[{}]: ", i)));
    out.push_back(std::move(*rule));
  }
  return out;
}

}  // namespace koru_config::dns_parser
