#pragma once
// The compiled form of one rule list. The tunnel does not walk the parsed
// rules through their RuleMatcher interface for every connection: each list
// (the main "rules" list and every named sub-rules block) is compiled once,
// when rules are installed, into a RuleProgram of flat records whose nodes
// test the Metadata directly, a table of target names, an optional domain
// index, and two flags telling the router whether any rule may need the
// destination IP or the owning process.
//
// A RuleProgram is never changed after it is built and is shared read-only by
// every routing thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <koru_common/enums.hpp>
#include <koru_rules/payload.hpp>
#include <koru_rules/rule.hpp>
#include <koru_rules/sub_rule.hpp>
#include <koru_trie/trie.hpp>

namespace re2 {
class RE2;
}
namespace koru_rules {
class GeoSiteSets;
class IpRangeSet;
class RuleSetMatcher;
}  // namespace koru_rules

namespace koru_tunnel::rule_ir {

using koru_common::RuleType;
using RuleList = koru_rules::RuleBlock;          // std::vector<RulePtr>
using SharedRuleList = koru_rules::SharedBlock;  // shared, immutable
using u128 = unsigned __int128;

// The node kinds; the numbers are stored and compared.
enum class NodeKind : std::uint8_t {
  DomainExact = 0,
  DomainSuffix = 1,
  DomainKeyword = 2,
  DomainRegex = 3,
  DomainWildcard = 4,
  IPCIDR = 5,
  SrcPort = 6,
  DstPort = 7,
  InPort = 8,
  DSCP = 9,
  ProcessName = 10,
  ProcessPath = 11,
  Network = 12,
  Uid = 13,
  InName = 14,
  RematchName = 15,
  InType = 16,
  InUser = 17,
  MatchAll = 18,
  GeoSite = 19,
  RuleSet = 20,
  GeoLookup = 21,
  IPSuffix = 22,
  And = 23,
  Or = 24,
  Not = 25,
  DomainIndexed = 26,
  Opaque = 27,
  // Results of folding only; never stored in a program.
  Never = 28,
  Always = 29,
};

// A port set: a single port, one inclusive range, or a sorted list of
// disjoint items.
struct PortSpec {
  enum Form : std::uint16_t { Single = 0, Range = 1, List = 2 };
  struct Item {
    std::uint16_t tag = 0;  // 1: range low..high; any other value: the single port low
    std::uint16_t low = 0;
    std::uint16_t high = 0;
  };
  std::uint16_t form = Single;
  std::uint16_t low = 0;
  std::uint16_t high = 0;
  std::shared_ptr<const std::vector<Item>> items;  // List only
};
bool port_spec_matches(const PortSpec& spec, std::uint16_t port) noexcept;

// DOMAIN-REGEX, and the pattern form of DOMAIN-WILDCARD / PROCESS-PATH.
struct RegexPayload {
  std::shared_ptr<const re2::RE2> regex;
  std::string required_literal;  // lower case; empty: no pre-check
};
// ASCII case-insensitive pre-check on the literal, then the expression.
bool regex_node_matches(const RegexPayload& payload, std::string_view host);

// DOMAIN-WILDCARD: the lower-cased pieces between the stars, or a pattern.
struct WildcardPayload {
  std::vector<std::string> pieces;  // empty when `pattern` is used
  std::optional<RegexPayload> pattern;
};

struct CidrPayload {
  bool v6 = false;
  bool src = false;
  std::uint8_t prefix = 0;
  u128 address = 0;  // IPv4 in the low 32 bits
};

struct ProcessPathPayload {
  enum Form : std::uint8_t { Pattern, Absolute, FileName };
  Form form = FileName;
  std::string text;
  std::optional<RegexPayload> pattern;
};

// GEOSITE: every key's set must hold the host.
struct GeoSitePayload {
  std::vector<std::string> keys;
  std::shared_ptr<const koru_rules::GeoSiteSets> data;
};

// GEOIP, SRC-GEOIP, IP-ASN, SRC-IP-ASN.
struct GeoLookupPayload {
  std::shared_ptr<const koru_rules::IpRangeSet> ranges;
  bool src = false;
};

// IP-SUFFIX, SRC-IP-SUFFIX.
struct IpSuffixPayload {
  koru_rules::IpSuffix suffix;
  bool src = false;
};

// Accept flags of IN-TYPE, in this order: HTTP, HTTPS, Socks5, TProxy,
// Inner, AnyTLS.
using InTypeFlags = std::array<bool, 6>;

struct RuleNode;
using NodeList = std::vector<RuleNode>;

struct RuleNode {
  NodeKind kind = NodeKind::Opaque;
  std::variant<std::monostate, std::string, std::uint8_t, std::uint32_t, PortSpec, CidrPayload, InTypeFlags,
               std::shared_ptr<const RegexPayload>, std::shared_ptr<const WildcardPayload>,
               std::shared_ptr<const ProcessPathPayload>, std::shared_ptr<const GeoSitePayload>,
               std::shared_ptr<const GeoLookupPayload>, std::shared_ptr<const IpSuffixPayload>,
               std::shared_ptr<const koru_rules::RuleSetMatcher>, NodeList>
      payload;

  static RuleNode of(NodeKind kind) { return RuleNode{kind, std::monostate{}}; }
  const std::string& text() const { return std::get<std::string>(payload); }
  const NodeList& children() const { return std::get<NodeList>(payload); }
};

struct WalkIndex;

struct CompiledRule {
  RuleNode node;
  std::uint32_t rule_index = 0;     // position in the source list
  std::uint32_t adapter_index = 0;  // into RuleProgram::adapters
  RuleType rule_type = RuleType::Match;
  std::uint8_t sub_rule_marker = 0;  // 0; SUB-RULE: 1 + its full-evaluation flag
  bool needs_ip = false;
  bool needs_process = false;
};

struct RuleProgram {
  std::vector<CompiledRule> entries;  // ascending rule_index
  std::vector<koru_rules::SharedName> adapters;
  koru_trie::DomainTrie<std::uint32_t> domain_index;  // sealed; empty unless has_domain_index
  std::unordered_map<std::string, std::uint32_t> adapter_lookup;
  // With a domain index: copies of the entries that are not DomainIndexed,
  // in order, so the walk before the candidate reads one dense array and
  // never touches the indexed ones.
  std::vector<CompiledRule> walk_entries;
  // With a domain index: port, network and keyword tables over walk_entries,
  // so the walk tests only the entries that can match; null: every walk
  // entry is tested in turn.
  std::shared_ptr<const WalkIndex> walk_index;
  std::size_t source_rule_count = 0;
  bool has_domain_index = false;
  bool needs_ip_resolution = false;
  bool needs_process_lookup = false;

  // The index of a target name, appending it when new.
  std::uint32_t intern_adapter(std::string_view name);
  // The index of a known target name, or none.
  std::optional<std::uint32_t> find_adapter(std::string_view name) const;
};

// More entries than this get a domain index.
inline constexpr std::size_t kDomainIndexThreshold = 64;

// ---- node construction ----

// From the rule type and the payload text alone; none when the payload does
// not parse into a node of that kind.
std::optional<RuleNode> lower_payload(RuleType type, std::string_view payload);
// lower_payload, then the concrete rule kind (logic rules); none otherwise.
std::optional<RuleNode> lower_rule_object(const koru_rules::RuleMatcher& rule);
// Constant parts of logical nodes folded; Never and Always as results.
RuleNode fold_node(RuleNode node);
std::optional<PortSpec> parse_port_spec(std::string_view text);
// Inserts a DOMAIN, DOMAIN-SUFFIX or "*."-form DOMAIN-WILDCARD rule into a
// rule-index trie; whether it was taken.
bool index_domain_rule(koru_trie::DomainTrie<std::uint32_t>& trie, std::size_t rule_index, RuleType type,
                       std::string_view payload);
// The lower-cased text after a leading "*." when the rest holds no '*'.
std::optional<std::string> wildcard_parent(std::string_view pattern);

// The rule keyword ("DOMAIN-SUFFIX").
std::string_view keyword(RuleType type) noexcept;

}  // namespace koru_tunnel::rule_ir
