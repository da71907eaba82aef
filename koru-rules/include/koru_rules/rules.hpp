#pragma once
// The rule kinds whose internals the rule compiler and the configuration
// checks read through RuleMatcher::as_any (dynamic_cast the result to one of
// these). The other kinds are private to the library.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "koru_rules/payload.hpp"
#include "koru_rules/rule.hpp"
#include "koru_rules/rule_context.hpp"

namespace re2 {
class RE2;
}

namespace koru_rules {

class RuleSetMatcher;

// Common storage of the kinds below: payload text and interned target.
class BasicRule : public RuleMatcher {
 public:
  BasicRule(std::string payload, SharedName target)
      : payload_(std::move(payload)), target_(std::move(target)) {}
  std::string_view adapter() const noexcept override { return *target_; }
  std::string_view payload() const noexcept override { return payload_; }
  const SharedName& target() const noexcept { return target_; }

 protected:
  std::string payload_;
  SharedName target_;
};

// GEOIP and SRC-GEOIP (src), IP-ASN and SRC-IP-ASN: a shared range set.
class IpRangeRule : public BasicRule {
 public:
  IpRangeRule(RuleType type, std::string payload, SharedName target, std::shared_ptr<const IpRangeSet> set,
              bool src, bool skip_resolve);
  RuleType rule_type() const noexcept override { return type_; }
  bool matches(const Metadata& m) const override;
  std::uint64_t size() const noexcept override;
  bool should_resolve_ip() const noexcept override { return !src_ && !skip_resolve_; }
  bool never_matches() const noexcept override;
  const RuleMatcher* as_any() const noexcept override { return this; }

  const std::shared_ptr<const IpRangeSet>& ranges() const noexcept { return set_; }
  bool src() const noexcept { return src_; }
  bool skip_resolve() const noexcept { return skip_resolve_; }

 private:
  RuleType type_;
  std::shared_ptr<const IpRangeSet> set_;
  bool src_;
  bool skip_resolve_;
};

// GEOSITE: a category code (optionally with attributes) of the geosite data.
class GeoSiteRule : public BasicRule {
 public:
  GeoSiteRule(std::string payload, SharedName target, std::shared_ptr<const GeoSiteSets> data);
  RuleType rule_type() const noexcept override { return RuleType::GeoSite; }
  bool matches(const Metadata& m) const override;
  std::uint64_t size() const noexcept override;
  bool never_matches() const noexcept override { return keys_.empty(); }
  const RuleMatcher* as_any() const noexcept override { return this; }

  // The code with ASCII letters lower-cased.
  const std::string& code() const noexcept { return code_; }
  const std::shared_ptr<const GeoSiteSets>& data() const noexcept { return data_; }
  // The resolved set names that a host must all belong to; empty when the
  // matcher cannot be built (no data, empty code, unknown set).
  const std::vector<std::string>& set_names() const noexcept { return keys_; }
  // Whether a host (already without trailing dots) is accepted.
  bool matches_host(std::string_view host) const;

 private:
  std::string code_;
  std::shared_ptr<const GeoSiteSets> data_;
  std::vector<std::string> keys_;
};

// IP-SUFFIX and SRC-IP-SUFFIX.
class IpSuffixRule : public BasicRule {
 public:
  IpSuffixRule(std::string payload, SharedName target, IpSuffix suffix, bool src, bool skip_resolve)
      : BasicRule(std::move(payload), std::move(target)),
        suffix_(suffix),
        src_(src),
        skip_resolve_(skip_resolve) {}
  RuleType rule_type() const noexcept override { return src_ ? RuleType::SrcIPSuffix : RuleType::IPSuffix; }
  bool matches(const Metadata& m) const override;
  bool should_resolve_ip() const noexcept override { return !src_ && !skip_resolve_; }
  const RuleMatcher* as_any() const noexcept override { return this; }

  const IpSuffix& suffix() const noexcept { return suffix_; }
  bool src() const noexcept { return src_; }
  bool skip_resolve() const noexcept { return skip_resolve_; }

 private:
  IpSuffix suffix_;
  bool src_;
  bool skip_resolve_;
};

// PROCESS-NAME-REGEX, PROCESS-PATH-REGEX, PROCESS-NAME-WILDCARD and
// PROCESS-PATH-WILDCARD.
class ProcessPatternRule : public BasicRule {
 public:
  ProcessPatternRule(RuleType type, std::string payload, SharedName target,
                     std::shared_ptr<const re2::RE2> regex, std::string pattern);
  RuleType rule_type() const noexcept override { return type_; }
  bool matches(const Metadata& m) const override;
  bool should_find_process() const noexcept override { return true; }
  const RuleMatcher* as_any() const noexcept override { return this; }

  // The compiled expression (regex kinds) or null (wildcard kinds).
  const re2::RE2* regex() const noexcept { return regex_.get(); }
  // The lower-cased wildcard pattern (wildcard kinds).
  const std::string& pattern() const noexcept { return pattern_; }
  bool tests_path() const noexcept {
    return type_ == RuleType::ProcessPathRegex || type_ == RuleType::ProcessPathWildcard;
  }
  // Whether a subject (name or path) is accepted.
  bool matches_subject(std::string_view subject) const;

 private:
  RuleType type_;
  std::shared_ptr<const re2::RE2> regex_;
  std::string pattern_;
};

// RULE-SET: the provider's rule-set object.
class RuleSetRule : public BasicRule {
 public:
  RuleSetRule(std::string payload, SharedName target, std::shared_ptr<const RuleSetMatcher> set, bool src,
              bool skip_resolve);
  RuleType rule_type() const noexcept override { return RuleType::RuleSet; }
  bool matches(const Metadata& m) const override;
  std::uint64_t size() const noexcept override;
  bool should_resolve_ip() const noexcept override;
  bool should_find_process() const noexcept override;
  const RuleMatcher* as_any() const noexcept override { return this; }

  const std::shared_ptr<const RuleSetMatcher>& rule_set() const noexcept { return set_; }
  bool src() const noexcept { return src_; }
  bool skip_resolve() const noexcept { return skip_resolve_; }

 private:
  std::shared_ptr<const RuleSetMatcher> set_;
  bool src_;
  bool skip_resolve_;
  bool swap_;  // src on a non-domain set: match with source and destination exchanged
};

// AND, OR and NOT.
class LogicRule : public BasicRule {
 public:
  // The payload text is built from the children (normalised form).
  LogicRule(RuleType type, std::vector<RulePtr> children, SharedName target);
  RuleType rule_type() const noexcept override { return type_; }
  bool matches(const Metadata& m) const override;
  bool should_resolve_ip() const noexcept override { return resolve_; }
  bool should_find_process() const noexcept override { return process_; }
  bool never_matches() const noexcept override { return dead_; }
  const RuleMatcher* as_any() const noexcept override { return this; }

  const std::vector<RulePtr>& children() const noexcept { return children_; }

 private:
  RuleType type_;
  std::vector<RulePtr> children_;
  bool resolve_ = false, process_ = false, dead_ = false;
};

// "(" variant name "," payload ")" of one operand.
std::string logic_operand_text(const RuleMatcher& rule);

namespace logic {
// The RULE-SET rule over a provider, for callers that read RULE-SET lines
// themselves (the target is interned; src implies no-resolve).
RulePtr expand_inner_placeholder(std::string_view provider_name, const RuleProvider& provider,
                                 std::string_view target, bool skip_resolve, bool src);
}  // namespace logic

}  // namespace koru_rules
