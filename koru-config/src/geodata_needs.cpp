#include <koru_config/geodata_needs.hpp>

#include <algorithm>
#include <array>

#include <koru_common/enums.hpp>
#include <koru_config/build_helpers.hpp>
#include <koru_rules/parser.hpp>
#include <koru_rules/policy_key.hpp>

namespace koru_config {

namespace {

constexpr std::size_t kMaxLine = 65536;
constexpr std::size_t kMaxLogicDepth = 63;

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view skip_space(std::string_view text) {
  // Unicode white space through the shared trim, applied to the front only.
  auto trimmed = build_helpers::trim_unicode_space(text);
  if (trimmed.empty()) return {};
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

bool iprefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

enum class Need { Asn, Geoip, Geosite };

// The scan patterns: "^\s*(?:SRC-)?IP-ASN\s*,\s*\d", "^\s*(?:SRC-)?GEOIP\s*,\s*[A-Za-z0-9]",
// "^\s*GEOSITE\s*,\s*[A-Za-z0-9_!-]", case-insensitive.
bool pattern_matches(Need need, std::string_view text) {
  text = skip_space(text);
  if (need != Need::Geosite && iprefix(text, "SRC-")) text.remove_prefix(4);
  std::string_view keyword = need == Need::Asn ? "IP-ASN" : need == Need::Geoip ? "GEOIP" : "GEOSITE";
  if (!iprefix(text, keyword)) return false;
  text.remove_prefix(keyword.size());
  text = skip_space(text);
  if (text.empty() || text.front() != ',') return false;
  text = skip_space(text.substr(1));
  if (text.empty()) return false;
  const char c = text.front();
  const bool digit = c >= '0' && c <= '9';
  const bool alnum = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  switch (need) {
    case Need::Asn:
      return digit;
    case Need::Geoip:
      return alnum;
    case Need::Geosite:
      return alnum || c == '_' || c == '!' || c == '-';
  }
  return false;
}

// The canonical keyword of a line's type field.
std::string canonical_keyword(std::string_view field) {
  if (auto type = koru_common::rule_type_from_variant_name(field))
    return std::string(koru_common::to_string(*type));
  return upper(field);
}

bool uses(Need need, std::string_view line) {
  line = build_helpers::trim_unicode_space(line);
  if (line.empty() || line.size() > kMaxLine || line.front() == '#') return false;
  RuleLineScan scan;
  scan_rule_line(line, scan, 0);
  for (auto recorded : scan.recorded) {
    if (pattern_matches(need, recorded)) return true;
  }
  for (const auto& condition : scan.conditions) {
    for (const auto* leaf : koru_rules::sub_rule_cond::collect_leaf_rules(condition)) {
      const std::string& type = leaf->type;
      bool hit = need == Need::Asn     ? (type == "IP-ASN" || type == "SRC-IP-ASN")
                 : need == Need::Geoip ? (type == "GEOIP" || type == "SRC-GEOIP")
                                       : type == "GEOSITE";
      if (hit) return true;
    }
  }
  return false;
}

}  // namespace

void scan_rule_line(std::string_view line, RuleLineScan& scan, std::size_t depth) {
  auto comma = line.find(',');
  std::string keyword = canonical_keyword(build_helpers::trim_unicode_space(line.substr(0, comma)));
  if (keyword == "AND" || keyword == "OR" || keyword == "NOT") {
    if (depth > kMaxLogicDepth) return;
    if (comma == std::string_view::npos) {
      scan.recorded.push_back(line);
      return;
    }
    std::string_view rest = skip_space(line.substr(comma + 1));
    if (rest.empty() || rest.front() != '(') {
      scan.recorded.push_back(line);
      return;
    }
    auto end = koru_rules::parser::find_group_end(rest);
    if (!end) {
      scan.recorded.push_back(line);
      return;
    }
    auto bodies = koru_rules::parser::parse_logic_group(rest.substr(1, *end - 1));
    if (!bodies) {
      scan.recorded.push_back(line);
      return;
    }
    for (auto body : *bodies) scan_rule_line(build_helpers::trim_unicode_space(body), scan, depth + 1);
    return;
  }
  if (keyword == "SUB-RULE") {
    auto parsed = koru_rules::sub_rule_cond::parse_sub_rule(line);
    if (!parsed) return;
    const auto* sub = std::get_if<koru_rules::sub_rule_cond::SubRuleLine>(&*parsed);
    if (sub == nullptr || !sub->condition) return;
    if (auto condition = build_helpers::parse_condition_for_scan(*sub->condition)) {
      scan.conditions.push_back(std::move(*condition));
    }
    return;
  }
  static constexpr std::array<std::string_view, 7> kDropped{
      "PROCESS-NAME",       "PROCESS-PATH",          "DOMAIN-REGEX",         "PROCESS-NAME-REGEX",
      "PROCESS-PATH-REGEX", "PROCESS-NAME-WILDCARD", "PROCESS-PATH-WILDCARD"};
  if (std::find(kDropped.begin(), kDropped.end(), keyword) != kDropped.end()) return;
  scan.recorded.push_back(line);
}

bool rule_uses_ip_asn(std::string_view line) { return uses(Need::Asn, line); }
bool rule_uses_geoip(std::string_view line) { return uses(Need::Geoip, line); }
bool rule_uses_geosite(std::string_view line) { return uses(Need::Geosite, line); }

bool dns_uses_geosite(const RawConfig& config) {
  if (!config.dns || !config.dns->enable.value_or(false)) return false;
  return build_helpers::dns_policy_uses_geosite(*config.dns);
}

GeodataNeeds geodata_needs(const RawConfig& config, std::span<const std::string> lines) {
  GeodataNeeds needs;
  needs.geoip =
      std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return rule_uses_geoip(l); });
  if (!needs.geoip && config.dns && config.dns->enable.value_or(false) && config.dns->fallback &&
      !config.dns->fallback->empty()) {
    const auto& filter = config.dns->fallback_filter;
    needs.geoip = !filter || !filter->geoip || *filter->geoip;
  }
  needs.asn =
      std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return rule_uses_ip_asn(l); });
  needs.geosite =
      std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return rule_uses_geosite(l); }) ||
      dns_uses_geosite(config);
  return needs;
}

std::vector<std::string> preload_rule_lines(const RawConfig& config) {
  std::vector<std::string> lines;
  if (config.rules) lines = *config.rules;
  if (config.sub_rules) {
    std::vector<const std::string*> names;
    for (const auto& [name, block] : *config.sub_rules) names.push_back(&name);
    std::sort(names.begin(), names.end(), [](auto* a, auto* b) { return *a < *b; });
    for (const auto* name : names) {
      const auto& block = config.sub_rules->at(*name);
      lines.insert(lines.end(), block.begin(), block.end());
    }
  }
  if (config.rule_providers) {
    std::vector<const std::string*> names;
    for (const auto& [name, provider] : *config.rule_providers) names.push_back(&name);
    std::sort(names.begin(), names.end(), [](auto* a, auto* b) { return *a < *b; });
    for (const auto* name : names) {
      const auto& provider = config.rule_providers->at(*name);
      if (provider.payload) lines.insert(lines.end(), provider.payload->begin(), provider.payload->end());
    }
  }
  return lines;
}

}  // namespace koru_config
