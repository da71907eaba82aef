// The match engine: node tests and the scan order with the domain index.
#include <algorithm>

#include <re2/re2.h>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_rules/geosite.hpp>
#include <koru_rules/ip_set.hpp>
#include <koru_rules/rule_set.hpp>
#include <koru_rules/payload.hpp>
#include <koru_rules/sub_rule.hpp>

#include "koru_tunnel/rule_scan.hpp"
#include "rule_ir/walk_index.hpp"

namespace koru_tunnel::rule_ir {

using koru_common::InboundType;
using koru_common::Metadata;
namespace ut = koru_common::unicode_text;

namespace {

constexpr std::string_view kTarget = "koru_tunnel::rule_ir";

bool suffix_matches(std::string_view host, std::string_view suffix) noexcept {
  const std::size_t n = host.size(), k = suffix.size();
  if (n == k) return host == suffix;
  if (n < k) return false;
  return host[n - k - 1] == '.' && host.substr(n - k) == suffix;
}

// The host domain rules read, lower-cased (ASCII) only when it holds capitals.
struct LowerHost {
  // Without capitals the view points at the caller's text, which must then outlive this object;
  // with capitals it points into storage.
  explicit LowerHost(std::string_view host) {
    if (ut::has_ascii_upper(host)) {
      storage.assign(host);
      for (char& c : storage)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
      view = storage;
    } else {
      view = host;
    }
  }
  // A copy's view would still point into the storage of the object it was copied from.
  LowerHost(const LowerHost&) = delete;
  std::string storage;
  std::string_view view;
};

// Pieces form of DOMAIN-WILDCARD: each star covers one or more characters,
// none of them '.'.
bool pieces_match(const std::vector<std::string>& pieces, std::string_view host) noexcept {
  // The pieces are the texts between the stars, the first and last possibly empty. For the pieces
  // "", ".cdn" and ".net", the host "a.cdn1.net" has tail 6; ".cdn" is found at 1, and the last
  // gap is the "1" at 5.
  if (host.empty()) return false;
  if (pieces.size() == 1) return ut::iequals_ascii(host, pieces[0]);
  const std::string_view first = pieces.front(), last = pieces.back();
  // Keeps the first and last piece from sharing characters of the host.
  if (host.size() < first.size() + last.size()) return false;
  if (!ut::iequals_ascii(host.substr(0, first.size()), first)) return false;
  const std::size_t tail = host.size() - last.size();
  if (!ut::iequals_ascii(host.substr(tail), last)) return false;
  std::size_t pos = first.size();  // start of the current gap
  // The leftmost place for a piece is enough, without going back. A piece without a dot only
  // leaves more room to the right, and a piece with a dot fits in just one place, since the gap
  // before it cannot cross that dot.
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    // Starting one past pos gives the gap its first character. As s advances, the test of host[s -
    // 1] checks the gap one character at a time, so nothing before s needs a second look.
    std::size_t s = pos + 1;
    bool found = false;
    for (; s + piece.size() <= tail; ++s) {
      if (host[s - 1] == '.') break;  // the gap may not hold a dot
      if (ut::iequals_ascii(host.substr(s, piece.size()), piece)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
    pos = s + piece.size();
  }
  // the last gap: one or more characters, no dot
  if (tail < pos + 1) return false;
  for (std::size_t j = pos; j < tail; ++j)
    if (host[j] == '.') return false;
  return true;
}

// Gives the source or destination address in the form unmap_v4 returns, so that the address tests
// compare like with like. Without an address those tests fail.
std::optional<asio::ip::address> chosen_ip(const Metadata& m, bool src) {
  const auto& ip = src ? m.source_ip : m.destination_ip;
  if (!ip) return std::nullopt;
  return koru_rules::unmap_v4(*ip);
}

// An address of the other family does not match, even for a /0 network.
bool cidr_matches(const CidrPayload& c, const Metadata& m) {
  const auto ip = chosen_ip(m, c.src);
  if (!ip || ip->is_v6() != c.v6) return false;
  if (!c.v6) {
    const std::uint32_t mask = c.prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - c.prefix);
    return (ip->to_v4().to_uint() & mask) == (std::uint32_t(c.address) & mask);
  }
  const u128 mask = c.prefix == 0 ? 0 : ~u128(0) << (128 - c.prefix);
  return (koru_rules::v6_value(ip->to_v6()) & mask) == (c.address & mask);
}

bool process_path_matches(const ProcessPathPayload& p, std::string_view path) {
  if (path.empty()) return false;
  switch (p.form) {
    case ProcessPathPayload::Pattern:
      return regex_node_matches(*p.pattern, path);
    case ProcessPathPayload::Absolute:
      if (path == p.text) return true;
      // The character after the text must be a separator: "/opt/app" matches "/opt/app/bin" but
      // not "/opt/apple".
      return path.size() > p.text.size() && path.starts_with(p.text) &&
             (path[p.text.size()] == '\\' || path[p.text.size()] == '/');
    default:
      return false;
  }
}

// The position of each flag is fixed here, so whatever fills InTypeFlags must use the same order.
bool in_type_matches(const InTypeFlags& f, InboundType t) noexcept {
  switch (t) {
    case InboundType::HTTP:
      return f[0];
    case InboundType::HTTPS:
      return f[1];
    case InboundType::Socks5:
      return f[2];
    case InboundType::TProxy:
      return f[3];
    case InboundType::Inner:
      return f[4];
    case InboundType::AnyTLS:
      return f[5];
    default:
      return false;
  }
}

bool rematch_matches(std::string_view list, const Metadata& m) {
  if (!m.has_rematch_name()) return false;
  const std::string_view name = m.rematch_name();
  // An empty name would otherwise equal an empty part, as in "a//b".
  if (name.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = list.find('/', start);
    const std::string_view part =
        list.substr(start, slash == std::string_view::npos ? list.npos : slash - start);
    // Parts are compared whole, so the name "home" is found in "work/home" but not in
    // "work/homes".
    if (part == name) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// The node tests that read only the record. `host` is the host domain
// rules read, ASCII-lower-cased once per scan; compiled texts are lower
// case already, so the comparisons are plain byte comparisons.
bool test_node(const RuleNode& n, const Metadata& m, std::string_view host) {
  switch (n.kind) {
    case NodeKind::DomainExact:
      return host == n.text();
    case NodeKind::DomainSuffix:
      return suffix_matches(host, n.text());
    case NodeKind::DomainKeyword:
      return host.find(n.text()) != std::string_view::npos;
    case NodeKind::DomainRegex:
      // the expression is case-sensitive as written: it reads the host as it came
      return regex_node_matches(*std::get<std::shared_ptr<const RegexPayload>>(n.payload),
                                m.effective_host());
    case NodeKind::DomainWildcard: {
      const auto& w = *std::get<std::shared_ptr<const WildcardPayload>>(n.payload);
      if (w.pattern) return !host.empty() && regex_node_matches(*w.pattern, host);
      return pieces_match(w.pieces, host);
    }
    case NodeKind::IPCIDR:
      return cidr_matches(std::get<CidrPayload>(n.payload), m);
    case NodeKind::SrcPort:
      return port_spec_matches(std::get<PortSpec>(n.payload), m.source_port);
    case NodeKind::DstPort:
      return port_spec_matches(std::get<PortSpec>(n.payload), m.destination_port);
    case NodeKind::InPort:
      // Port 0 stands for no inbound port here, so it does not match even a range that includes 0.
      return m.inbound_port != 0 && port_spec_matches(std::get<PortSpec>(n.payload), m.inbound_port);
    case NodeKind::DSCP:
      return m.dscp && *m.dscp == std::get<std::uint8_t>(n.payload);
    case NodeKind::ProcessName:
      return ut::iequals_ascii(m.process.view(), n.text());
    case NodeKind::ProcessPath:
      return process_path_matches(*std::get<std::shared_ptr<const ProcessPathPayload>>(n.payload),
                                  m.process_path.view());
    case NodeKind::Network:
      return std::uint8_t(m.network) == std::get<std::uint8_t>(n.payload);
    case NodeKind::Uid:
      return m.uid && *m.uid == std::get<std::uint32_t>(n.payload);
    case NodeKind::InName:
      return !m.inbound_name.empty() && m.inbound_name.view() == n.text();
    case NodeKind::RematchName:
      return rematch_matches(n.text(), m);
    case NodeKind::InType:
      return in_type_matches(std::get<InTypeFlags>(n.payload), m.inbound_type);
    case NodeKind::InUser:
      return m.inbound_user && m.inbound_user->view() == n.text();
    case NodeKind::MatchAll:
      return true;
    case NodeKind::GeoSite: {
      const auto& g = *std::get<std::shared_ptr<const GeoSitePayload>>(n.payload);
      const std::string_view h = m.effective_host();
      // The loop below wants the host in every listed set. Without this check an empty key list
      // would match each host.
      if (h.empty() || !g.data || g.keys.empty()) return false;
      for (const auto& k : g.keys)
        if (!g.data->contains(k, h)) return false;
      return true;
    }
    case NodeKind::RuleSet:
      return std::get<std::shared_ptr<const koru_rules::RuleSetMatcher>>(n.payload)->matches(m);
    case NodeKind::GeoLookup: {
      const auto& g = *std::get<std::shared_ptr<const GeoLookupPayload>>(n.payload);
      const auto ip = chosen_ip(m, g.src);
      return ip && g.ranges->contains(*ip);
    }
    case NodeKind::IPSuffix: {
      const auto& p = *std::get<std::shared_ptr<const IpSuffixPayload>>(n.payload);
      const auto ip = chosen_ip(m, p.src);
      if (!ip) return false;
      if (p.suffix.v6)
        return ip->is_v6() && (koru_rules::v6_value(ip->to_v6()) & p.suffix.mask6) == p.suffix.value6;
      // The value is compared as it is, so its bits outside the mask must already be zero.
      return ip->is_v4() && (ip->to_v4().to_uint() & p.suffix.mask4) == p.suffix.value4;
    }
    case NodeKind::And:
      // Children are tested in order and the first false one decides; with no children the result
      // is true, while Or below gives false.
      for (const auto& c : n.children())
        if (!test_node(c, m, host)) return false;
      return true;
    case NodeKind::Or:
      for (const auto& c : n.children())
        if (test_node(c, m, host)) return true;
      return false;
    case NodeKind::Not:
      // Needs one child at least; only the first is read.
      return !test_node(n.children().front(), m, host);
    default:
      return false;
  }
}

// The state of one scan. It holds references and a view of the host, so the program, the rules,
// the record and the lowered host must outlive it. Its methods share one convention: an empty
// result means go on with the next rule, anything else ends the scan.
struct Scanner {
  const RuleProgram& program;
  const RuleList& rules;
  const Metadata& m;
  RouteHooks& hooks;
  bool may_resolve_ip;
  bool may_find_process;
  std::string_view host;
  // Rules slid past (verdict Skip) with the target judged: a SUB-RULE's
  // target comes from its block, not from the program's adapter table.
  std::vector<std::pair<const CompiledRule*, std::string_view>> skipped;

  // Needs gate, node test (through the rule object for kinds 26 and 27),
  // enabled test and target verdict of one entry; a decision or none.
  std::optional<ScanOutcome> step(const CompiledRule& e) {
    // The gate comes before the test because a test on a missing address or process would just
    // fail and let a later rule win. The same record gives the same answer again, so a caller
    // whose lookup failed must clear the matching may_ flag to get past this rule.
    const bool need_ip = e.needs_ip && may_resolve_ip && !m.destination_ip && !m.host.empty();
    const bool need_process =
        e.needs_process && may_find_process && m.process.empty() && m.source_ip && m.source_port != 0;
    if (need_ip || need_process) return ScanNeeds{e.rule_index, need_ip, need_process};

    // These two kinds have no test in test_node, which would return false for them, so the rule
    // object is asked instead.
    if (e.node.kind != NodeKind::DomainIndexed && e.node.kind != NodeKind::Opaque) {
      if (!test_node(e.node, m, host)) return std::nullopt;
      return judge(e, *rules[e.rule_index], *program.adapters[e.adapter_index]);
    }
    const koru_rules::RuleMatcher& rule = *rules[e.rule_index];
    std::string_view target = *program.adapters[e.adapter_index];
    {
      if (e.sub_rule_marker == 0) {
        if (!rule.matches(m)) return std::nullopt;
      } else {
        const auto* sub = dynamic_cast<const koru_rules::SubRule*>(rule.as_any());
        if (e.sub_rule_marker == 2 && sub != nullptr) {
          // Lets the sub-rule's own evaluation know which targets count as pass rules, since only
          // the hooks can tell.
          const koru_rules::TargetFilter skip = [this](std::string_view t) {
            return hooks.is_pass_rule_target(t);
          };
          const koru_rules::SubRuleOutcome out = sub->evaluate(m, may_resolve_ip, may_find_process, skip);
          // A need found inside the block is reported under the index of the outer rule.
          if (const auto* needs = out.needs()) return ScanNeeds{e.rule_index, needs->ip, needs->process};
          const auto* t = out.target();
          if (t == nullptr) return std::nullopt;
          target = t->name;
        } else {
          const auto name = rule.match_adapter(m);
          if (!name) return std::nullopt;
          target = *name;
        }
      }
    }
    return judge(e, rule, target);
  }

  std::optional<ScanOutcome> judge(const CompiledRule& e, const koru_rules::RuleMatcher& rule,
                                   std::string_view target) {
    // Asked only after the rule has matched, so the hook is not called for rules that fail their
    // test.
    if (!hooks.is_enabled(e.rule_index)) {
      KORU_LOG(Debug, kTarget,
               fmt::format("{} match disabled rule #{}", target, std::uint64_t(e.rule_index) + 1));
      return std::nullopt;
    }
    switch (hooks.target_verdict(target)) {
      case Verdict::Accept:
      case Verdict::Rematch:
        return ScanMatch{target, rule.payload(), e.rule_index, e.rule_type};
      case Verdict::Skip:
        // The scan goes on, and the warning waits until the outcome is known. The entry pointer
        // stays good because the program does not change during a scan.
        skipped.emplace_back(&e, target);
        return std::nullopt;
      case Verdict::FailClosed:
        koru_common::log::warn(
            kTarget,
            fmt::format("rule {} matched target '{}' which cannot carry this connection class (e.g. no UDP "
                        "support on a UDP flow); failing closed instead of sliding to a later rule",
                        keyword(e.rule_type), target));
        // Returned as a match on purpose: an empty result would let a later rule take the
        // connection.
        return ScanMatch{target, rule.payload(), e.rule_index, e.rule_type};
      case Verdict::Pass:
        KORU_LOG(Debug, kTarget, fmt::format("{} match Pass rule", target));
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<ScanOutcome> range(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (auto out = step(program.entries[i])) return out;
    return std::nullopt;
  }

  // The entries before rule index `limit` that are not DomainIndexed: none
  // of those can match before the candidate.
  std::optional<ScanOutcome> walk_before(std::uint64_t limit) {
    // Both ways must give the same decision; the index only leaves out entries whose keys cannot
    // fit the connection.
    if (program.walk_index) return walk_indexed(*program.walk_index, limit);
    for (const CompiledRule& e : program.walk_entries) {
      if (e.rule_index >= limit) break;
      if (auto out = step(e)) return out;
    }
    return std::nullopt;
  }

  // The same walk, testing only the table entries the connection's keys
  // select, merged in rule order with the entries no table holds.
  std::optional<ScanOutcome> walk_indexed(const WalkIndex& index, std::uint64_t limit) {
    // Kept per thread so that its memory is used again from scan to scan. It stays in use while
    // step() runs, so nothing called from there may start another indexed walk on the same thread.
    thread_local Positions picked;
    picked.clear();
    index.candidates(m, host, picked);
    std::sort(picked.begin(), picked.end());
    static const Positions kNoPositions;
    const bool ip_gate = may_resolve_ip && !m.destination_ip && !m.host.empty();
    // While the destination address is unknown, its keys cannot select the address rules. These
    // positions are walked as well, so that step() can ask for the address in the right place.
    const Positions& gated = ip_gate ? index.ip_gated : kNoPositions;
    std::size_t a = 0, b = 0, c = 0;
    // Merges three ascending lists, taking the smallest position and then moving each list past
    // it, so an entry in two lists is tested once. Linear {0, 4} and picked {2, 4} give 0, 2, 4.
    // UINT32_MAX marks the end and cannot be a position.
    while (true) {
      std::uint32_t pos = UINT32_MAX;
      if (a < index.linear.size()) pos = index.linear[a];
      if (b < picked.size()) pos = std::min(pos, picked[b]);
      if (c < gated.size()) pos = std::min(pos, gated[c]);
      if (pos == UINT32_MAX) return std::nullopt;
      while (a < index.linear.size() && index.linear[a] == pos) ++a;
      while (b < picked.size() && picked[b] == pos) ++b;
      while (c < gated.size() && gated[c] == pos) ++c;
      const CompiledRule& e = program.walk_entries[pos];
      if (e.rule_index >= limit) return std::nullopt;
      if (auto out = step(e)) return out;
    }
  }

  void warn_skipped() {
    for (const auto& [e, target] : skipped) {
      koru_common::log::warn(kTarget,
                             fmt::format("rule {} matched target '{}' which carries no UDP; trying the next "
                                         "rule for this UDP flow",
                                         keyword(e->rule_type), target));
    }
  }
};

}  // namespace

bool regex_node_matches(const RegexPayload& payload, std::string_view host) {
  // A cheap test that spares the regex run. It ignores case, so it may let through hosts the
  // expression refuses, but it does not drop one that holds the literal in another case.
  if (!payload.required_literal.empty() && !ut::icontains_ascii(host, payload.required_literal)) return false;
  return re2::RE2::PartialMatch(re2::StringPiece(host.data(), host.size()), *payload.regex);
}

// Tests one node outside a scan, without the needs gate, the enabled test or the verdict.
// DomainIndexed and Opaque nodes give false here.
bool eval_node(const RuleNode& node, const Metadata& m) {
  const LowerHost host(m.effective_host());
  return test_node(node, m, host.view);
}

ScanOutcome scan_program(const RuleProgram& program, const RuleList& rules, const Metadata& m,
                         RouteHooks& hooks, bool may_resolve_ip, bool may_find_process) {
  // Domain rules read the sniffed host when there is one, else the host.
  // The index holds lower-case names and the domain nodes lower-case texts;
  // hosts restored from a fake-IP or reverse lookup may carry capitals.
  const LowerHost lower(m.effective_host());
  Scanner s{program, rules, m, hooks, may_resolve_ip, may_find_process, lower.view, {}};
  const std::size_t n = program.entries.size();
  std::size_t p = n;
  const CompiledRule* candidate = nullptr;
  // With an empty host the lookup is skipped and p stays at n, so only the entries outside the
  // domain index are walked.
  if (program.has_domain_index && !s.host.empty()) {
    const std::optional<std::uint32_t> v = program.domain_index.search_min(s.host);
    if (v) {
      // Entries are sorted by rule index but may have gaps, so position and index can differ. If
      // no entry has the index found, there is no candidate and p is the next entry after it.
      auto it = std::lower_bound(program.entries.begin(), program.entries.end(), *v,
                                 [](const CompiledRule& e, std::uint32_t x) { return e.rule_index < x; });
      p = std::size_t(it - program.entries.begin());
      if (it != program.entries.end() && it->rule_index == *v) candidate = &*it;
    }
  }
  std::optional<ScanOutcome> out;
  if (program.has_domain_index) {
    // For rules 0 to 3 with the trie answering 2, the walk tests rule 0 and leaves out rule 1 if
    // it is in the domain index. Then rule 2 is judged as the candidate, and only if it yields
    // nothing does the scan reach rule 3.
    out = s.walk_before(p < n ? std::uint64_t(program.entries[p].rule_index) : UINT64_MAX);
  } else {
    out = s.range(0, p);
  }
  if (!out && candidate != nullptr) {
    // The trie has proved the match; the candidate still passes the needs
    // gate, the enabled test and the verdict like every other rule.
    const bool need_ip = candidate->needs_ip && may_resolve_ip && !m.destination_ip && !m.host.empty();
    const bool need_process = candidate->needs_process && may_find_process && m.process.empty() &&
                              m.source_ip && m.source_port != 0;
    if (need_ip || need_process) {
      out = ScanNeeds{candidate->rule_index, need_ip, need_process};
    } else {
      out = s.judge(*candidate, *rules[candidate->rule_index], *program.adapters[candidate->adapter_index]);
    }
  }
  // The trie gives only its lowest match, so after it each entry is tested in turn, the indexed
  // ones through their rule objects. When p is n, the range is empty.
  if (!out) out = s.range(candidate != nullptr ? p + 1 : p, n);
  if (!out) out = ScanNoMatch{};
  // A request for a lookup is not final: a scan repeated with the answer would pass the same rules
  // and log the same warnings again.
  if (!std::holds_alternative<ScanNeeds>(*out)) s.warn_skipped();
  return std::move(*out);
}

}  // namespace koru_tunnel::rule_ir
