// Rule sets built from payload lines.
#include "koru_rules/rule_set.hpp"

#include <random>
#include <unordered_set>

#include <fmt/format.h>

#include "koru_common/log.hpp"
#include "koru_common/metadata.hpp"
#include "koru_rules/parser.hpp"
#include "koru_rules/payload.hpp"
#include "kinds.hpp"
#include "koru_trie/text.hpp"
#include "unicode_case.hpp"

namespace koru_rules {

using koru_common::fail;

namespace {

constexpr std::string_view kTarget = "koru_rules::rule_set";

// Classical sets index runs of at least this many DOMAIN / DOMAIN-SUFFIX rules.
constexpr std::size_t kGroupRun = 63;
// Smaller sets stay a plain list. The value is one more than kGroupRun since the first rule of a
// run is kept as an object and the run is counted behind it: 64 DOMAIN rules leave 1 in the list
// and index 63.
constexpr std::size_t kGroupingThreshold = 64;
// Rules with longer payloads stay objects. Indexed texts thus have at most 255 bytes, which
// matches() relies on when it looks only at the end of a long host.
constexpr std::size_t kMaxIndexedPayload = 256;
constexpr std::size_t kHostWindow = 256;

// Answers from the host name alone, so it asks for neither an IP nor a process lookup; an empty
// host matches nothing.
class DomainSet final : public RuleSetMatcher {
 public:
  DomainSet(koru_trie::DomainTrie<> trie, std::uint64_t count) : trie_(std::move(trie)), count_(count) {
    trie_.seal();
  }
  RuleSetBehavior behavior() const noexcept override { return RuleSetBehavior::Domain; }
  bool matches(const Metadata& m) const override {
    const std::string_view host = m.effective_host();
    return !host.empty() && trie_.contains(host);
  }
  std::uint64_t size() const noexcept override { return count_; }
  bool should_resolve_ip() const noexcept override { return false; }
  bool should_find_process() const noexcept override { return false; }
  bool contains_domain(std::string_view d) const override { return trie_.contains(d); }

 private:
  koru_trie::DomainTrie<> trie_;
  std::uint64_t count_;
};

// Matches on the destination address. Without one the answer is no, so should_resolve_ip() asks
// for a lookup even when the range set is empty.
class IpSet final : public RuleSetMatcher {
 public:
  IpSet(IpRangeSet ranges, std::uint64_t count) : ranges_(std::move(ranges)), count_(count) {}
  RuleSetBehavior behavior() const noexcept override { return RuleSetBehavior::IpCidr; }
  bool matches(const Metadata& m) const override {
    return m.destination_ip && ranges_.contains(unmap_v4(*m.destination_ip));
  }
  std::uint64_t size() const noexcept override { return count_; }
  bool should_resolve_ip() const noexcept override { return true; }
  bool should_find_process() const noexcept override { return false; }
  bool contains_domain(std::string_view) const override { return false; }

 private:
  IpRangeSet ranges_;
  std::uint64_t count_;
};

// Texts hashed with a per-process random key.
struct SeededHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    // Drawn once, on the first hash, and then fixed; a seed that changed later would make texts
    // already stored impossible to find.
    static const std::size_t seed = std::random_device{}() * 0x9E3779B97F4A7C15ull + std::random_device{}();
    std::size_t h = seed;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
    return h ^ (h >> 29);
  }
};
using TextSet = std::unordered_set<std::string, SeededHash, std::equal_to<>>;

// One indexed run of domain rules plus the rule objects that follow it, up to the next indexed
// run. The transparent hash and equality let a string_view be looked up without building a
// std::string.
struct DomainGroup {
  TextSet exact;
  TextSet suffixes;
  std::vector<RulePtr> rules;
};

bool qualifies(const RuleMatcher& r) noexcept {
  const RuleType t = r.rule_type();
  return (t == RuleType::Domain || t == RuleType::DomainSuffix) && r.payload().size() < kMaxIndexedPayload;
}

// Matches when one of its rules does. Rules sit in leading_ and then in groups_, where long runs
// of domain rules are reduced to hashed texts, so they cost a few lookups instead of a walk over
// the rules.
class ClassicalSet final : public RuleSetMatcher {
 public:
  // count_ is read before the rules are moved away, so it still includes those that group() turns
  // into bare texts.
  explicit ClassicalSet(std::vector<RulePtr> rules) : count_(rules.size()) {
    if (rules.size() < kGroupingThreshold) {
      leading_ = std::move(rules);
    } else {
      group(std::move(rules));
    }
    auto note = [&](const RulePtr& r) {
      // A rule that cannot match must not cause lookups, so it is left out of both flags.
      if (r->never_matches()) return;
      resolve_ = resolve_ || r->should_resolve_ip();
      process_ = process_ || r->should_find_process();
    };
    for (const auto& r : leading_) note(r);
    for (const auto& g : groups_)
      for (const auto& r : g.rules) note(r);
  }

  RuleSetBehavior behavior() const noexcept override { return RuleSetBehavior::Classical; }
  std::uint64_t size() const noexcept override { return count_; }
  bool should_resolve_ip() const noexcept override { return resolve_; }
  bool should_find_process() const noexcept override { return process_; }

  // Tries leading_ first, then group by group the hashed texts and the rules behind them; the
  // first hit ends the search. The host is folded to lower case once for the groups.
  bool matches(const Metadata& m) const override {
    for (const auto& r : leading_)
      if (r->matches(m)) return true;
    if (groups_.empty()) return false;
    const std::string_view host = m.effective_host();
    // The folded host: at most its last 256 bytes, cut after a '.'.
    std::array<char, kHostWindow> buf;
    std::string_view folded;
    bool have_text = true;
    // A host of up to 255 bytes fits the buffer whole. A longer one cannot equal an indexed text,
    // so it skips the exact lookup and takes part in the suffix lookup alone.
    const bool long_host = host.size() > kHostWindow - 1;
    {
      std::string_view h = host;
      if (long_host) {
        // In a host this long a suffix hit needs a '.' right before the suffix, and with suffixes
        // of at most 255 bytes that dot lies in the last 256 bytes. A tail without a dot therefore
        // rules out the indexed texts. If the first dot is at tail index 10, the 245 bytes after
        // it are kept.
        const std::string_view tail = host.substr(host.size() - kHostWindow);
        const auto dot = tail.find('.');
        if (dot == std::string_view::npos)
          have_text = false;
        else
          h = tail.substr(dot + 1);
      }
      if (have_text) {
        for (std::size_t i = 0; i < h.size(); ++i) {
          const char c = h[i];
          buf[i] = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
        }
        folded = std::string_view(buf.data(), h.size());
      }
    }
    for (const auto& g : groups_) {
      if (have_text) {
        if (!long_host && g.exact.find(folded) != g.exact.end()) return true;
        if (!g.suffixes.empty()) {
          // Drops one label per turn: 'a.example.com' is tried as itself, then as 'example.com',
          // then as 'com'. The suffix 'example.com' thus matches that name and names below it, but
          // not 'notexample.com'.
          std::string_view t = folded;
          while (true) {
            if (g.suffixes.find(t) != g.suffixes.end()) return true;
            const auto dot = t.find('.');
            if (dot == std::string_view::npos) break;
            t.remove_prefix(dot + 1);
          }
        }
      }
      for (const auto& r : g.rules)
        if (r->matches(m)) return true;
    }
    return false;
  }

  // Runs the normal match with a host and no other facts filled in.
  bool contains_domain(std::string_view d) const override {
    Metadata m;
    m.host = koru_common::CompactText(d);
    return matches(m);
  }

 private:
  // Distributes the rules in payload order. current is the list that takes rule objects: leading_
  // at first, then the rules of the newest group.
  void group(std::vector<RulePtr> rules) {
    std::vector<RulePtr>* current = &leading_;
    std::size_t i = 0;
    while (i < rules.size()) {
      const bool q = qualifies(*rules[i]);
      // The rule at i is kept as an object even if it qualifies, and the run is counted behind it.
      // With 70 DOMAIN rules in a row, the first is kept and the run is 69, which makes a group;
      // with 10 in a row the run is 9 and those stay objects too.
      current->push_back(std::move(rules[i]));
      ++i;
      if (!q) continue;
      std::size_t run = 0;
      while (i + run < rules.size() && qualifies(*rules[i + run])) ++run;
      if (run < kGroupRun) {
        for (std::size_t k = 0; k < run; ++k) current->push_back(std::move(rules[i + k]));
      } else {
        DomainGroup g;
        for (std::size_t k = 0; k < run; ++k) {
          // The payload is copied into the set before reset() destroys the rule; r must not be
          // used after that.
          const RuleMatcher& r = *rules[i + k];
          auto& set = r.rule_type() == RuleType::Domain ? g.exact : g.suffixes;
          set.emplace(r.payload());
          rules[i + k].reset();
        }
        groups_.push_back(std::move(g));
        // Pushing a group may reallocate groups_ and move its elements, so the pointer is taken
        // anew after each push.
        current = &groups_.back().rules;
      }
      i += run;
    }
  }

  std::uint64_t count_;
  std::vector<RulePtr> leading_;
  std::vector<DomainGroup> groups_;
  bool resolve_ = false, process_ = false;
};

// Kinds whose payload may contain commas, which the general split into fields would cut apart.
bool is_regex_kind(std::string_view field) noexcept {
  const std::string_view kw = parser::resolve_variant_name(field);
  return kw == "DOMAIN-REGEX" || kw == "PROCESS-NAME-REGEX" || kw == "PROCESS-PATH-REGEX";
}

// Created on first use and never freed, so the reference stays valid even while static objects are
// destroyed at exit.
const RuleProviderTable& empty_providers() {
  static const RuleProviderTable* t = new RuleProviderTable();
  return *t;
}

// One line of a domain or ipcidr payload: the error text of a bad entry.
std::optional<std::string> add_domain(koru_trie::DomainTrie<>& trie, std::uint64_t& count,
                                      std::string_view trimmed) {
  if (trie.insert_lowercased(trimmed)) {
    ++count;
    return std::nullopt;
  }
  return fmt::format("'{}' is not a valid domain pattern", trimmed);
}

std::optional<std::string> add_cidr(IpRangeSetBuilder& b, std::string_view trimmed) {
  auto net = parse_cidr(trimmed);
  if (!net) return fmt::format("'{}': {}", trimmed, net.error());
  b.push_cidr(net->address, net->prefix);
  return std::nullopt;
}

// Builds a set; on a bad line either logs and skips it (lenient) or stops
// with its error.
koru_common::Result<RuleSetPtr, std::string> build(RuleSetBehavior behavior,
                                                   std::span<const std::string> lines, const RuleContext& ctx,
                                                   bool strict) {
  // Blank lines are skipped for each behavior, in strict mode too.
  switch (behavior) {
    case RuleSetBehavior::Domain: {
      koru_trie::DomainTrie<> trie;
      std::uint64_t count = 0;
      for (const auto& line : lines) {
        const std::string_view t = koru_trie::text::trim(line);
        if (t.empty()) continue;
        if (auto err = add_domain(trie, count, t)) {
          if (strict) return fail(std::move(*err));
          koru_common::log::warn(
              kTarget, fmt::format("rule-set (domain): skipping invalid entry '{}': {}", line, *err));
        }
      }
      return rule_set::make_domain_set(std::move(trie), count);
    }
    case RuleSetBehavior::IpCidr: {
      IpRangeSetBuilder b;
      for (const auto& line : lines) {
        const std::string_view t = koru_trie::text::trim(line);
        if (t.empty()) continue;
        if (auto err = add_cidr(b, t)) {
          if (strict) return fail(std::move(*err));
          koru_common::log::warn(
              kTarget, fmt::format("rule-set (ipcidr): skipping invalid entry '{}': {}", line, *err));
        }
      }
      // The count has to be read before build() consumes the builder.
      const std::uint64_t count = b.entries();
      return rule_set::make_ip_set(std::move(b).build(), count);
    }
    case RuleSetBehavior::Classical: {
      rule_set::ClassicalBuilder cb(ctx);
      for (const auto& line : lines) {
        if (strict) {
          if (auto err = cb.add(line)) return fail(std::move(*err));
        } else {
          cb.add_lenient(line);
        }
      }
      return std::move(cb).finish();
    }
  }
  return fail(std::string("unknown rule-set behavior"));
}

}  // namespace

std::string_view behavior_name(RuleSetBehavior b) noexcept {
  switch (b) {
    case RuleSetBehavior::Domain:
      return "Domain";
    case RuleSetBehavior::IpCidr:
      return "IPCIDR";
    case RuleSetBehavior::Classical:
      return "Classical";
  }
  return "";
}

std::string_view behavior_text(RuleSetBehavior b) noexcept {
  switch (b) {
    case RuleSetBehavior::Domain:
      return "domain";
    case RuleSetBehavior::IpCidr:
      return "ipcidr";
    case RuleSetBehavior::Classical:
      return "classical";
  }
  return "";
}

namespace rule_set {

RuleSetPtr make_domain_set(koru_trie::DomainTrie<> trie, std::uint64_t count) {
  return std::make_shared<const DomainSet>(std::move(trie), count);
}

RuleSetPtr make_ip_set(IpRangeSet ranges, std::uint64_t count) {
  return std::make_shared<const IpSet>(std::move(ranges), count);
}

koru_common::Result<RulePtr, std::string> parse_classical_line(std::string_view raw, const RuleContext& ctx) {
  const std::string_view line = koru_trie::text::trim(raw);
  const auto comma = line.find(',');
  const std::string_view first = parser::trim(line.substr(0, comma));
  const std::string_view rest = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
  // The table is empty, so a line that refers to a provider by name finds none in it.
  const RuleProviderTable& providers = empty_providers();
  if (is_regex_kind(first)) {
    // This path does not go through parse_rule_line(), so the length limit is checked here, on the
    // trimmed line.
    if (line.size() > parser::kMaxRuleLine)
      return fail(fmt::format("rule line exceeds {} bytes", parser::kMaxRuleLine));
    const std::string_view payload = parser::trim(rest);
    if (payload.empty()) return fail(fmt::format("'{}': missing payload", line));
    // The payload keeps its commas: the rule is built from it directly.
    const std::string_view kw = parser::resolve_variant_name(first);
    SharedName target = intern_adapter_name(kLogicInnerPlaceholder);
    if (kw == "DOMAIN-REGEX") return kinds::domain_regex(payload, std::move(target));
    const RuleType type =
        kw == "PROCESS-NAME-REGEX" ? RuleType::ProcessNameRegex : RuleType::ProcessPathRegex;
    return kinds::process_regex(type, payload, std::move(target));
  }
  // Tested before the payload check, so that a bare 'MATCH' gets this message and not the one
  // about a missing payload.
  if (parser::resolve_variant_name(first) == "MATCH")
    return fail(fmt::format("'{}': MATCH is not allowed in a classical rule-set", line));
  if (comma == std::string_view::npos || parser::trim(rest).empty())
    return fail(fmt::format("'{}': missing payload", line));
  std::string built;
  const std::string upper = detail::ascii_upper(first);
  // The payload of a logic rule has commas of its own, so the placeholder goes at the very end and
  // not after the second field: 'NOT,((DOMAIN,a.com))' just gets ',X' appended.
  if (upper == "AND" || upper == "OR" || upper == "NOT") {
    built = fmt::format("{},{}", line, kRuleSetPlaceholder);
  } else {
    const auto c2 = rest.find(',');
    const std::string_view payload = parser::trim(rest.substr(0, c2));
    if (c2 == std::string_view::npos)
      built = fmt::format("{},{},{}", first, payload, kRuleSetPlaceholder);
    else
      built =
          fmt::format("{},{},{},{}", first, payload, kRuleSetPlaceholder, parser::trim(rest.substr(c2 + 1)));
  }
  auto rule = parser::parse_rule_line(built, ctx, providers, 0);
  if (!rule) return fail(fmt::format("'{}': {}", line, rule.error()));
  return rule;
}

// Returns the error text, or nullopt when the line was added or is blank. A failing line leaves
// the rules collected so far untouched.
std::optional<std::string> ClassicalBuilder::add(std::string_view line) {
  if (koru_trie::text::trim(line).empty()) return std::nullopt;
  auto rule = parse_classical_line(line, *ctx_);
  if (!rule) return std::move(rule.error());
  rules_.push_back(std::move(*rule));
  return std::nullopt;
}

void ClassicalBuilder::add_lenient(std::string_view line) {
  if (auto err = add(line)) {
    koru_common::log::warn(kTarget, fmt::format("rule-set (classical): skipping '{}': {}", line, *err));
  }
}

// Callable on an rvalue only, because the collected rules are moved into the set.
RuleSetPtr ClassicalBuilder::finish() && { return std::make_shared<const ClassicalSet>(std::move(rules_)); }

// Domain and IP data come back in the variant, while the builder passed to the reader collects a
// classical set. If the variant holds neither of the first two, the result is made from the
// builder.
koru_common::Result<RuleSetPtr, MrsError> read_mrs(std::span<const std::uint8_t> data,
                                                   std::optional<RuleSetBehavior> expected,
                                                   const RuleContext& ctx, bool strict) {
  ClassicalBuilder classical(ctx);
  auto read = mrs::read_rule_set(data, expected, &classical, strict);
  if (!read) return fail(std::move(read.error()));
  if (auto* d = std::get_if<mrs::DomainSetData>(&read->data))
    return make_domain_set(std::move(d->trie), d->count);
  if (auto* i = std::get_if<mrs::IpSetData>(&read->data)) return make_ip_set(std::move(i->ranges), i->count);
  return std::move(classical).finish();
}

koru_common::Result<void, std::string> parse_payload_line(RuleSetBehavior behavior, std::string_view line,
                                                          const RuleContext& ctx) {
  const std::string_view t = koru_trie::text::trim(line);
  if (t.empty()) return {};
  switch (behavior) {
    case RuleSetBehavior::Domain: {
      // Only the Invalid class is refused here, while check_domain_pattern() reports whatever is
      // not Valid.
      if (classify_domain_pattern(t) == DomainPatternClass::Invalid)
        return fail(fmt::format("'{}' is not a valid domain pattern", t));
      return {};
    }
    case RuleSetBehavior::IpCidr: {
      if (auto net = parse_cidr(t); !net) return fail(fmt::format("'{}': {}", t, net.error()));
      return {};
    }
    case RuleSetBehavior::Classical: {
      auto rule = parse_classical_line(t, ctx);
      if (!rule) return fail(std::move(rule.error()));
      return {};
    }
  }
  return {};
}

RuleSetPtr build_from_payload(RuleSetBehavior behavior, std::span<const std::string> lines,
                              const RuleContext& ctx) {
  // Lenient building fails just for a value outside the three enumerators, so the result is
  // dereferenced unchecked; callers must pass one of the three.
  return *build(behavior, lines, ctx, false);
}

koru_common::Result<RuleSetPtr, std::string> build_from_payload_strict(RuleSetBehavior behavior,
                                                                       std::span<const std::string> lines,
                                                                       const RuleContext& ctx) {
  return build(behavior, lines, ctx, true);
}

}  // namespace rule_set
}  // namespace koru_rules
