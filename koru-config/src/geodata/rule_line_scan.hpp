#pragma once
// Which geodata files a configuration references, judged from rule-line text
// alone: no rule is built, nothing fails, a line that cannot be understood
// needs nothing.

#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <koru_config/geodata_needs.hpp>
#include "document/raw_config.hpp"
#include "providers/rule_payloads.hpp"
#include <koru_rules/sub_rule_cond.hpp>

namespace koru_config {

// What the scan of one line yields.
struct RuleLineScan {
  std::vector<std::string_view> recorded;  // views into the scanned line
  std::vector<koru_rules::sub_rule_cond::Condition> conditions;
};

void scan_rule_line(std::string_view line, RuleLineScan& scan, std::size_t depth);
bool rule_uses_ip_asn(std::string_view line);
bool rule_uses_geoip(std::string_view line);
bool rule_uses_geosite(std::string_view line);
// True when the enabled "dns" section names a geosite category.
bool dns_uses_geosite(const RawConfig& config);

GeodataNeeds geodata_needs(const RawConfig& config, std::span<const std::string_view> lines);

// Rule lines as views, not copies: into the configuration they were read
// from (which must outlive them), or into `owned` for lines read out of a
// payload. Moved, never copied, so that the views stay valid.
struct RuleLines {
  std::vector<std::string_view> lines;
  std::deque<std::string> owned;

  RuleLines() = default;
  RuleLines(RuleLines&&) noexcept = default;
  RuleLines& operator=(RuleLines&&) noexcept = default;
  RuleLines(const RuleLines&) = delete;
  RuleLines& operator=(const RuleLines&) = delete;
};

// Every rule line the document reaches as text: the "rules" lines, the lines
// of every "sub-rules" block (blocks in name order) and the inline payloads of
// the rule providers (providers in name order).
RuleLines preload_rule_lines(const RawConfig& config);

// preload_rule_lines, then the lines of the payloads of `payloads` that belong
// to a declared rule provider (binary rule sets skipped; "text" and "mrs"
// formats read as lines, others as a YAML "payload" list, falling back to
// lines). Never fails, logs nothing.
RuleLines preload_rule_provider_payloads(const RawConfig& config, const providers::RulePayloadSet& payloads);

}  // namespace koru_config
