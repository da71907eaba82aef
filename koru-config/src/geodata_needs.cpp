/*
 * Works out from rule text and the dns section which geodata files a configuration needs, and
 * gathers the rule text to judge. The two preload functions collect lines from the document and
 * from provider payloads, and geodata_needs then tests them once per kind of data. Each test
 * passes through `uses`, which has scan_rule_line break a line into leaf rule text and parsed
 * sub-rule conditions. Leaf text is matched by pattern, conditions by the type of their leaves.
 * Nothing here reports an error: input that cannot be read adds no need.
 */
#include <koru_config/geodata_needs.hpp>

#include <algorithm>
#include <array>

#include <cstdint>
#include <iterator>

#include <koru_common/enums.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_config/build_helpers.hpp>
#include <koru_config/rule_provider_payload.hpp>
#include <koru_rules/parser.hpp>
#include <koru_rules/policy_key.hpp>
#include <koru_rules/rule_set_format.hpp>

namespace koru_config {

namespace {

// Measured after trimming: a line of exactly 65536 bytes is still scanned, one byte more and it
// needs nothing.
constexpr std::size_t kMaxLine = 65536;
// Bounds the recursion of scan_rule_line. The outermost line has depth 0, so logic groups open at
// depths 0 to 63, while one at depth 64 is dropped without being recorded.
constexpr std::size_t kMaxLogicDepth = 63;

// Folds ASCII letters only; other bytes, including those of multi-byte characters, pass through
// unchanged.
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
  // Must come before the subtraction below, which needs a trimmed view that points into `text`.
  if (trimmed.empty()) return {};
  // Only the offset of the trimmed view is used, so white space at the end of `text` stays.
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// Only `text` is folded to upper case, so `prefix` has to be passed in upper case or its letters
// never match.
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
  // Example for Asn: " src-ip-asn , 64512,Proxy" loses its leading space and "SRC-", matches
  // "IP-ASN", then the comma, and the "6" that follows is a digit, so the result is true.
  text = skip_space(text);
  // Geosite has no source form, so "SRC-GEOSITE,..." keeps its prefix and fails the keyword test.
  if (need != Need::Geosite && iprefix(text, "SRC-")) text.remove_prefix(4);
  std::string_view keyword = need == Need::Asn ? "IP-ASN" : need == Need::Geoip ? "GEOIP" : "GEOSITE";
  if (!iprefix(text, keyword)) return false;
  text.remove_prefix(keyword.size());
  text = skip_space(text);
  // Requiring the comma here stops a longer keyword that merely begins with this one from
  // matching.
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
  // Upper-casing lets the literals in scan_rule_line match whatever the ASCII letter case of the
  // line.
  return upper(field);
}

// Trims first, because the length limit, the "#" test and the scan all expect the rule to start at
// the first byte. The scan's views point into `line`, so they are used up before returning.
bool uses(Need need, std::string_view line) {
  line = build_helpers::trim_unicode_space(line);
  if (line.empty() || line.size() > kMaxLine || line.front() == '#') return false;
  RuleLineScan scan;
  scan_rule_line(line, scan, 0);
  for (auto recorded : scan.recorded) {
    // A malformed logic line is recorded whole, but it still opens with its logic keyword and so
    // matches none of the patterns.
    if (pattern_matches(need, recorded)) return true;
  }
  for (const auto& condition : scan.conditions) {
    for (const auto* leaf : koru_rules::sub_rule_cond::collect_leaf_rules(condition)) {
      const std::string& type = leaf->type;
      // Condition leaves are already parsed, so the type alone decides; the value after it is not
      // checked as it is for recorded text.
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
  // Without a comma, substr(0, npos) takes the whole line as the keyword.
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
    // Takes the bytes from index 1 up to but not including *end. For "((A),(B))" with *end at 8
    // that is the seven bytes "(A),(B)".
    auto bodies = koru_rules::parser::parse_logic_group(rest.substr(1, *end - 1));
    if (!bodies) {
      scan.recorded.push_back(line);
      return;
    }
    // Each body is scanned as a rule of its own, so groups nest.
    // "AND,((GEOIP,CN),(NETWORK,UDP)),Proxy" records "GEOIP,CN" and "NETWORK,UDP"; the target
    // after the group is never looked at.
    for (auto body : *bodies) scan_rule_line(build_helpers::trim_unicode_space(body), scan, depth + 1);
    return;
  }
  if (keyword == "SUB-RULE") {
    auto parsed = koru_rules::sub_rule_cond::parse_sub_rule(line);
    // Unlike a malformed logic line, a sub-rule line that does not parse leaves nothing in the
    // scan.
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
  // The comparison uses the canonical keyword, so these types are dropped in any ASCII letter
  // case.
  if (std::find(kDropped.begin(), kDropped.end(), keyword) != kDropped.end()) return;
  scan.recorded.push_back(line);
}

bool rule_uses_ip_asn(std::string_view line) { return uses(Need::Asn, line); }
bool rule_uses_geoip(std::string_view line) { return uses(Need::Geoip, line); }
bool rule_uses_geosite(std::string_view line) { return uses(Need::Geosite, line); }

bool dns_uses_geosite(const RawConfig& config) {
  // A dns section without an "enable" value counts as disabled.
  if (!config.dns || !config.dns->enable.value_or(false)) return false;
  return build_helpers::dns_policy_uses_geosite(*config.dns);
}

GeodataNeeds geodata_needs(const RawConfig& config, std::span<const std::string> lines) {
  GeodataNeeds needs;
  needs.geoip =
      std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return rule_uses_geoip(l); });
  // The dns section is consulted only when no rule already asked for GeoIP, and only if it is
  // enabled and lists at least one fallback server.
  if (!needs.geoip && config.dns && config.dns->enable.value_or(false) && config.dns->fallback &&
      !config.dns->fallback->empty()) {
    const auto& filter = config.dns->fallback_filter;
    // GeoIP filtering is on by default: a missing filter or a filter without "geoip" gives true,
    // and only an explicit false gives false.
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
    // Sorting pointers to the keys gives a fixed byte order, whatever order the container iterates
    // in, without copying names. The pointers stay valid because `config` is not changed here.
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

namespace {

// A zstd frame (current or legacy magic) or an MRS rule set: never text.
bool is_binary_payload(std::string_view bytes) {
  if (bytes.size() < 4) return false;
  // Goes through unsigned char because a plain char holding 0xB5 may be negative and would then
  // never equal the constant.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (b(1) == 0xB5 && b(2) == 0x2F && b(3) == 0xFD && b(0) >= 0x22 && b(0) <= 0x28) return true;
  if (b(0) == 0xFD && b(1) == 0x2F && b(2) == 0xB5 && b(3) == 0x1E) return true;
  return bytes.starts_with("MRS!");
}

// One rule a line: carriage return before the line feed dropped, white space
// trimmed, blank and "#" lines skipped.
void append_payload_lines(std::string_view text, std::vector<std::string>& out) {
  // "a\r\n\n#x\n b" yields "a" and "b": the blank and "#" lines are skipped, and the last line
  // counts without a line feed.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view piece = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    piece = koru_common::unicode_text::trim(piece);
    if (piece.empty() || piece.front() == '#') continue;
    // Copies the piece, since the caller's text lives for only one provider.
    out.emplace_back(piece);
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

std::vector<std::string> preload_rule_provider_payloads(const RawConfig& config,
                                                        const providers::RulePayloadSet& payloads) {
  std::vector<std::string> lines = preload_rule_lines(config);
  // With no declared provider, no payload can belong to one.
  if (!config.rule_providers || config.rule_providers->empty()) return lines;
  for (const auto& [name, outcome] : payloads) {
    if (!outcome.bytes) continue;
    const auto provider = config.rule_providers->find(name);
    // A payload whose name is no longer declared is ignored.
    if (provider == config.rule_providers->end()) continue;
    const std::string& bytes = *outcome.bytes;
    // Has to look at the raw bytes: the lossy conversion below replaces invalid UTF-8, which would
    // destroy the zstd magic.
    if (is_binary_payload(bytes)) continue;
    const std::string text = koru_common::unicode_text::utf8_lossy(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!reads_as_lines(provider->second.format)) {
      auto entries = rule_provider::parse_payload(text, false);
      if (entries) {
        lines.insert(lines.end(), std::make_move_iterator(entries->begin()),
                     std::make_move_iterator(entries->end()));
        // A list that parsed is final, even when empty; without this the same text would be read
        // again as plain lines.
        continue;
      }
    }
    append_payload_lines(text, lines);
  }
  return lines;
}

}  // namespace koru_config
