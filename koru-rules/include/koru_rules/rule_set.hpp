#pragma once
// Rule sets: the objects behind RULE-SET rules and rule providers. A payload
// (lines of a text file, a YAML "payload" list, or decoded MRS entries) becomes
// one of three kinds, by behaviour: a domain set (sealed domain trie), an IP
// set (merged CIDR ranges) or a classical set (rule lines without target).
//
// Building is lenient: a bad line is logged and skipped. The strict variant
// returns the first bad line's error instead. Finished sets are immutable and
// shared between routing threads.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "koru_common/result.hpp"
#include "koru_rules/ip_set.hpp"
#include "koru_rules/mrs.hpp"
#include "koru_rules/rule.hpp"
#include "koru_rules/rule_context.hpp"
#include "koru_trie/trie.hpp"

namespace koru_rules {

// The behaviour of a rule set; the numbers are the MRS behaviour byte.
enum class RuleSetBehavior : std::uint8_t { Domain = 0, IpCidr = 1, Classical = 2 };

// "Domain", "IPCIDR" or "Classical".
std::string_view behavior_name(RuleSetBehavior b) noexcept;
// "domain", "ipcidr" or "classical" (the configuration's spelling).
std::string_view behavior_text(RuleSetBehavior b) noexcept;

class RuleSetMatcher {
 public:
  virtual ~RuleSetMatcher() = default;
  virtual RuleSetBehavior behavior() const noexcept = 0;
  virtual bool matches(const Metadata& m) const = 0;
  virtual std::uint64_t size() const noexcept = 0;
  virtual bool should_resolve_ip() const noexcept = 0;
  virtual bool should_find_process() const noexcept = 0;
  bool is_empty() const noexcept { return size() == 0; }
  // Whether a bare domain name belongs to the set (no connection at hand).
  virtual bool contains_domain(std::string_view domain) const = 0;
};

using RuleSetPtr = std::shared_ptr<const RuleSetMatcher>;

namespace rule_set {

// Builds a set of the given behaviour; never fails (bad lines are logged at
// warn under koru_rules::rule_set and skipped).
RuleSetPtr build_from_payload(RuleSetBehavior behavior, std::span<const std::string> lines,
                              const RuleContext& ctx);

// The same, but the first bad line's error is returned.
koru_common::Result<RuleSetPtr, std::string> build_from_payload_strict(RuleSetBehavior behavior,
                                                                       std::span<const std::string> lines,
                                                                       const RuleContext& ctx);

// The domain set over a sealed presence-only trie (sealed here if it is not
// yet) with its count of accepted entries.
RuleSetPtr make_domain_set(koru_trie::DomainTrie<> trie, std::uint64_t count);
// The IP set over merged ranges with the count of blocks pushed.
RuleSetPtr make_ip_set(IpRangeSet ranges, std::uint64_t count);

// Reads an MRS file (either form) into a rule set; classical entries go
// through the classical build (strict: the first refused line fails).
koru_common::Result<RuleSetPtr, MrsError> read_mrs(std::span<const std::uint8_t> data,
                                                   std::optional<RuleSetBehavior> expected,
                                                   const RuleContext& ctx, bool strict);

// Checks one payload line as the strict build would: success for a usable
// (or blank) line, else the strict build's error text.
koru_common::Result<void, std::string> parse_payload_line(RuleSetBehavior behavior, std::string_view line,
                                                          const RuleContext& ctx = {});

// Parses one classical payload line into a rule with the placeholder target.
koru_common::Result<RulePtr, std::string> parse_classical_line(std::string_view line, const RuleContext& ctx);

// Collects classical rules and finishes them into a classical set (the MRS
// reader feeds it entry by entry).
// The context must outlive the builder.
class ClassicalBuilder final : public ClassicalSink {
 public:
  explicit ClassicalBuilder(const RuleContext& ctx) : ctx_(&ctx) {}

  // Adds the line's rule, or returns the parse error and adds nothing. An
  // empty (blank) line adds nothing and is no error.
  std::optional<std::string> add(std::string_view line) override;
  // Adds the line's rule; a bad line is logged ("rule-set (classical):
  // skipping '<line>': <error>") and skipped.
  void add_lenient(std::string_view line) override;
  std::size_t rule_count() const noexcept { return rules_.size(); }
  RuleSetPtr finish() &&;

 private:
  const RuleContext* ctx_;
  std::vector<RulePtr> rules_;
};

}  // namespace rule_set
}  // namespace koru_rules
