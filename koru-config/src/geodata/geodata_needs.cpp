#include <koru_config/geodata_needs.hpp>

#include <algorithm>
#include <array>

#include <cstdint>
#include <iterator>

#include <koru_common/enums.hpp>
#include <koru_common/unicode_text.hpp>
#include "document/value_text.hpp"
#include "geodata/geodata_scans.hpp"
#include "providers/rule_provider_payload.hpp"
#include "geodata/rule_line_scan.hpp"
#include <koru_rules/parser.hpp>
#include <koru_rules/policy_key.hpp>
#include <koru_rules/rule_set_format.hpp>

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

std::string_view skip_space(std::string_view text) {
  // Unicode white space through the shared trim, applied to the front only.
  auto trimmed = value_text::trim_unicode_space(text);
  if (trimmed.empty()) return {};
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// Case-insensitive matching as the Unicode-aware patterns do it: an ASCII
// letter also matches the other letters of its case-folding orbit, which for
// "k" and "s" include the Kelvin sign and the long s.
constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A
constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F

// The length of the letter at the start of `text` that folds to the ASCII
// letter `upper` (given in upper case), or 0.
std::size_t folded_letter(std::string_view text, char upper) {
  if (text.empty()) return 0;
  char c = text.front();
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c == upper) return 1;
  if (upper == 'S' && text.starts_with(kLongS)) return kLongS.size();
  if (upper == 'K' && text.starts_with(kKelvin)) return kKelvin.size();
  return 0;
}

// Consumes `word` (upper case) from the front of `text` when it is there.
bool take_word(std::string_view& text, std::string_view word) {
  std::string_view rest = text;
  for (char c : word) {
    if (c < 'A' || c > 'Z') {
      if (rest.empty() || rest.front() != c) return false;
      rest.remove_prefix(1);
      continue;
    }
    const std::size_t len = folded_letter(rest, c);
    if (len == 0) return false;
    rest.remove_prefix(len);
  }
  text = rest;
  return true;
}

// Unicode decimal digits (general category Nd).
bool is_decimal_digit(char32_t cp) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x30, 0x39},       {0x660, 0x669},     {0x6F0, 0x6F9},     {0x7C0, 0x7C9},     {0x966, 0x96F},
      {0x9E6, 0x9EF},     {0xA66, 0xA6F},     {0xAE6, 0xAEF},     {0xB66, 0xB6F},     {0xBE6, 0xBEF},
      {0xC66, 0xC6F},     {0xCE6, 0xCEF},     {0xD66, 0xD6F},     {0xDE6, 0xDEF},     {0xE50, 0xE59},
      {0xED0, 0xED9},     {0xF20, 0xF29},     {0x1040, 0x1049},   {0x1090, 0x1099},   {0x17E0, 0x17E9},
      {0x1810, 0x1819},   {0x1946, 0x194F},   {0x19D0, 0x19D9},   {0x1A80, 0x1A89},   {0x1A90, 0x1A99},
      {0x1B50, 0x1B59},   {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},   {0x1C50, 0x1C59},   {0xA620, 0xA629},
      {0xA8D0, 0xA8D9},   {0xA900, 0xA909},   {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},   {0xAA50, 0xAA59},
      {0xABF0, 0xABF9},   {0xFF10, 0xFF19},   {0x104A0, 0x104A9}, {0x10D30, 0x10D39}, {0x11066, 0x1106F},
      {0x110F0, 0x110F9}, {0x11136, 0x1113F}, {0x111D0, 0x111D9}, {0x112F0, 0x112F9}, {0x11450, 0x11459},
      {0x114D0, 0x114D9}, {0x11650, 0x11659}, {0x116C0, 0x116C9}, {0x11730, 0x11739}, {0x118E0, 0x118E9},
      {0x11950, 0x11959}, {0x11C50, 0x11C59}, {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x11F50, 0x11F59},
      {0x16A60, 0x16A69}, {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149},
      {0x1E2F0, 0x1E2F9}, {0x1E4F0, 0x1E4F9}, {0x1E950, 0x1E959}, {0x1FBF0, 0x1FBF9}};
  for (const auto& [lo, hi] : kRanges)
    if (cp >= lo && cp <= hi) return true;
  return false;
}

enum class Need { Asn, Geoip, Geosite };

// The scan patterns: "^\s*(?:SRC-)?IP-ASN\s*,\s*\d", "^\s*(?:SRC-)?GEOIP\s*,\s*[A-Za-z0-9]",
// "^\s*GEOSITE\s*,\s*[A-Za-z0-9_!-]", case-insensitive, with Unicode white space and digits.
bool pattern_matches(Need need, std::string_view text) {
  text = skip_space(text);
  if (need != Need::Geosite) take_word(text, "SRC-");
  std::string_view keyword = need == Need::Asn ? "IP-ASN" : need == Need::Geoip ? "GEOIP" : "GEOSITE";
  if (!take_word(text, keyword)) return false;
  text = skip_space(text);
  if (text.empty() || text.front() != ',') return false;
  text = skip_space(text.substr(1));
  if (text.empty()) return false;
  if (need == Need::Asn) {
    char32_t cp;
    return koru_common::unicode_text::decode_utf8(text, 0, cp) != 0 && is_decimal_digit(cp);
  }
  const char c = text.front();
  const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                     text.starts_with(kLongS) || text.starts_with(kKelvin);
  return alnum || (need == Need::Geosite && (c == '_' || c == '!' || c == '-'));
}

// The canonical keyword of a line's type field.
std::string canonical_keyword(std::string_view field) {
  if (auto type = koru_common::rule_type_from_variant_name(field))
    return std::string(koru_common::to_string(*type));
  return upper(field);
}

// Whether the line can name a geodata rule at all: GEOIP and GEOSITE always
// hold the letters "geo", IP-ASN (or its variant name IPASN) "ip-a" or "ipa",
// in any case (the looser letter matching covers only s and k). Most lines
// of a long list hold none and need no closer look.
bool may_name_geodata(std::string_view line) {
  // ASCII letters fold to lower case by their 0x20 bit; the other bytes
  // compared here ('-') keep it.
  const auto is = [](char c, char lower) { return (c | 0x20) == lower; };
  for (std::size_t i = 0; i + 3 <= line.size(); ++i) {
    const char a = line[i];
    if (is(a, 'g')) {
      if (is(line[i + 1], 'e') && is(line[i + 2], 'o')) return true;
    } else if (is(a, 'i')) {
      if (is(line[i + 1], 'p') && (is(line[i + 2], 'a') || line[i + 2] == '-')) return true;
    }
  }
  return false;
}

bool uses(Need need, std::string_view line) {
  line = value_text::trim_unicode_space(line);
  if (line.empty() || line.size() > kMaxLine || line.front() == '#') return false;
  if (!may_name_geodata(line)) return false;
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
  std::string keyword = canonical_keyword(value_text::trim_unicode_space(line.substr(0, comma)));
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
    for (auto body : *bodies) scan_rule_line(value_text::trim_unicode_space(body), scan, depth + 1);
    return;
  }
  if (keyword == "SUB-RULE") {
    auto parsed = koru_rules::sub_rule_cond::parse_sub_rule(line);
    if (!parsed) return;
    const auto* sub = std::get_if<koru_rules::sub_rule_cond::SubRuleLine>(&*parsed);
    if (sub == nullptr || !sub->condition) return;
    if (auto condition = geodata_scans::parse_condition_for_scan(*sub->condition)) {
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
  return geodata_scans::dns_policy_uses_geosite(*config.dns);
}

GeodataNeeds geodata_needs(const RawConfig& config, std::span<const std::string_view> lines) {
  GeodataNeeds needs;
  // One pass over the lines for the three needs.
  for (const std::string_view l : lines) {
    if (!may_name_geodata(l)) continue;
    needs.geoip = needs.geoip || rule_uses_geoip(l);
    needs.asn = needs.asn || rule_uses_ip_asn(l);
    needs.geosite = needs.geosite || rule_uses_geosite(l);
    if (needs.geoip && needs.asn && needs.geosite) break;
  }
  if (!needs.geoip && config.dns && config.dns->enable.value_or(false) && config.dns->fallback &&
      !config.dns->fallback->empty()) {
    const auto& filter = config.dns->fallback_filter;
    needs.geoip = !filter || !filter->geoip || *filter->geoip;
  }
  needs.geosite = needs.geosite || dns_uses_geosite(config);
  return needs;
}

RuleLines preload_rule_lines(const RawConfig& config) {
  RuleLines out;
  std::vector<std::string_view>& lines = out.lines;
  if (config.rules) lines.assign(config.rules->begin(), config.rules->end());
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
  return out;
}

namespace {

// A zstd frame (current or legacy magic) or an MRS rule set: never text.
bool is_binary_payload(std::string_view bytes) {
  if (bytes.size() < 4) return false;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (b(1) == 0xB5 && b(2) == 0x2F && b(3) == 0xFD && b(0) >= 0x22 && b(0) <= 0x28) return true;
  if (b(0) == 0xFD && b(1) == 0x2F && b(2) == 0xB5 && b(3) == 0x1E) return true;
  return bytes.starts_with("MRS!");
}

// One rule a line: carriage return before the line feed dropped, white space
// trimmed, blank and "#" lines skipped.
void append_payload_lines(std::string_view text, RuleLines& out) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view piece = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    piece = koru_common::unicode_text::trim(piece);
    if (piece.empty() || piece.front() == '#') continue;
    out.lines.push_back(out.owned.emplace_back(piece));
  }
}

// Line reading for "text" and "mrs"; otherwise (absent or unknown formats
// too) the YAML "payload" list, falling back to lines when that fails.
bool reads_as_lines(const std::optional<std::string>& format) {
  if (!format) return false;
  const auto parsed = koru_rules::rule_set::parse_format(*format);
  return parsed && *parsed != koru_rules::RuleSetFormat::Yaml;
}

}  // namespace

RuleLines preload_rule_provider_payloads(const RawConfig& config, const providers::RulePayloadSet& payloads) {
  RuleLines lines = preload_rule_lines(config);
  if (!config.rule_providers || config.rule_providers->empty()) return lines;
  for (const auto& [name, outcome] : payloads) {
    if (!outcome.bytes) continue;
    const auto provider = config.rule_providers->find(name);
    if (provider == config.rule_providers->end()) continue;
    const std::string& bytes = *outcome.bytes;
    if (is_binary_payload(bytes)) continue;
    const std::string text = koru_common::unicode_text::utf8_lossy(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!reads_as_lines(provider->second.format)) {
      auto entries = rule_provider_payload::parse_payload(text, false);
      if (entries) {
        for (std::string& entry : *entries) lines.lines.push_back(lines.owned.emplace_back(std::move(entry)));
        continue;
      }
    }
    append_payload_lines(text, lines);
  }
  return lines;
}

}  // namespace koru_config
