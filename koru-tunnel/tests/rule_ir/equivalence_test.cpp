// The compiled rule program must decide every connection exactly as a plain
// walk of the parsed rules does: same first rule, same target. Random rule
// lists (domain, keyword, wildcard, regex, CIDR, GeoIP, IP suffix, ports,
// network, process, logic, MATCH, duplicates, shadowed and covered rules) against random
// connections, from fixed seeds so a failure replays.
#include <gtest/gtest.h>

#include <random>

#include <koru_rules/ip_set.hpp>
#include <koru_rules/parser.hpp>

#include "koru_tunnel/rule_compiler.hpp"
#include "koru_tunnel/rule_scan.hpp"

namespace koru_tunnel::rule_ir {
namespace {

using koru_common::Metadata;

const std::vector<std::string> kLabels = {"a", "b", "ex", "example", "test", "cdn", "x-y"};
const std::vector<std::string> kTlds = {"com", "net", "org"};
const std::vector<std::string> kTargets = {"A", "B", "C", "DIRECT"};

class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return int(pick(100)) < percent; }
  template <class T>
  const T& of(const std::vector<T>& v) {
    return v[pick(v.size())];
  }

  std::string domain() {
    std::string d = of(kLabels);
    const std::size_t extra = pick(3);
    for (std::size_t i = 0; i < extra; ++i) d = of(kLabels) + "." + d;
    return d + "." + of(kTlds);
  }
  std::string mixed_case(std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z' && chance(30)) c = char(c - 32);
    return s;
  }
  std::string cidr() {
    if (chance(20)) {
      const unsigned p = unsigned(pick(4) * 16 + 32);
      return fmt::format("2001:db8:{:x}::/{}", pick(4), p);
    }
    const unsigned prefix = unsigned(std::vector<int>{0, 8, 9, 16, 24, 32}[pick(6)]);
    return fmt::format("10.{}.{}.0/{}", pick(3) * 64, pick(4), prefix);
  }
  std::string ports() {
    std::string out;
    const std::size_t n = 1 + pick(3);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += chance(50) ? "/" : ",";
      const unsigned lo = unsigned(std::vector<int>{80, 443, 8000, 8080, 53}[pick(5)] + pick(3));
      out += chance(40) ? fmt::format("{}-{}", lo, lo + pick(100)) : fmt::format("{}", lo);
    }
    return out;
  }
  std::string wildcard() {
    switch (pick(4)) {
      case 0:
        return "*." + domain();
      case 1:
        return of(kLabels) + "*." + of(kTlds);
      case 2:
        return "*" + of(kLabels) + "*." + of(kTlds);
      default:
        return "**." + of(kTlds);
    }
  }

  // One operand of a logic rule.
  std::string operand() {
    switch (pick(7)) {
      case 0:
        return "DOMAIN-SUFFIX," + domain();
      case 1:
        return "DOMAIN-KEYWORD," + of(kLabels);
      case 2:
        return "DST-PORT," + ports();
      case 3:
        return "NETWORK," + std::string(chance(50) ? "tcp" : "UDP");
      case 4:
        return "IP-CIDR," + cidr() + ",no-resolve";
      case 5:
        return "GEOIP,XX,no-resolve";
      default:
        return "DOMAIN," + domain();
    }
  }
  std::string logic() {
    switch (pick(3)) {
      case 0:
        return "AND,((" + operand() + "),(" + operand() + "))";
      case 1:
        return "OR,((" + operand() + "),(" + operand() + "),(" + operand() + "))";
      default:
        return "NOT,((" + operand() + "))";
    }
  }

  std::string rule_line(const std::vector<std::string>& earlier) {
    const std::string target = of(kTargets);
    // duplicates and near-duplicates of earlier rules
    if (!earlier.empty() && chance(8)) return earlier[pick(earlier.size())];
    if (!earlier.empty() && chance(4)) return mixed_case(earlier[pick(earlier.size())]);
    switch (pick(18)) {
      case 0:
        return "DOMAIN," + mixed_case(domain()) + "," + target;
      case 1:
      case 2:
        return "DOMAIN-SUFFIX," + domain() + "," + target;
      case 3:
        return "DOMAIN-KEYWORD," + of(kLabels) + "," + target;
      case 4:
        return "DOMAIN-WILDCARD," + wildcard() + "," + target;
      case 5:
        return "DOMAIN-REGEX," + std::string(chance(50) ? "^ex" : "test") + "," + target;
      case 6:
        return "IP-CIDR," + cidr() + "," + target + (chance(50) ? ",no-resolve" : "");
      case 7:
        return "SRC-IP-CIDR," + cidr() + "," + target;
      case 8:
        return "DST-PORT," + ports() + "," + target;
      case 9:
        return "SRC-PORT," + ports() + "," + target;
      case 10:
        return "IN-PORT," + ports() + "," + target;
      case 11:
        return "NETWORK," + std::string(chance(50) ? "TCP" : "udp") + "," + target;
      case 12:
        return "PROCESS-NAME," + mixed_case(of(kLabels)) + ".exe," + target;
      case 13:
        return logic() + "," + target;
      case 16:
        return "GEOIP," + std::string(chance(80) ? "xx" : "YY") + "," + target +
               (chance(50) ? ",no-resolve" : "");
      case 17:
        return std::string(chance(50) ? "IP-SUFFIX," : "SRC-IP-SUFFIX,") +
               fmt::format("0.0.0.{}/{}", pick(4), 1 + pick(8)) + "," + target;
      case 14:
        // MATCH rarely, so lists usually go on past it; to DIRECT it ends
        // compilation.
        if (chance(15)) return "MATCH," + target;
        return "DOMAIN-SUFFIX," + of(kTlds) + "," + target;
      default:
        // a sub-domain of an earlier suffix, often shadowed
        return "DOMAIN," + of(kLabels) + "." + domain() + "," + target;
    }
  }

  Metadata connection() {
    Metadata m;
    m.network = chance(80) ? koru_common::NetworkType::Tcp : koru_common::NetworkType::Udp;
    if (chance(85))
      m.host = koru_common::CompactText(mixed_case(chance(50) ? domain() : of(kLabels) + "." + domain()));
    if (chance(15)) m.sniff_host = koru_common::CompactText(mixed_case(domain()));
    if (chance(10)) m.host = koru_common::CompactText(std::string(m.host.view()) + ".");
    if (chance(60)) {
      m.destination_ip = chance(80)
                             ? asio::ip::address(asio::ip::make_address_v4(
                                   fmt::format("10.{}.{}.{}", pick(3) * 64 + pick(2), pick(5), pick(256))))
                             : asio::ip::make_address(fmt::format("2001:db8:{:x}::{:x}", pick(4), pick(9)));
    }
    if (chance(70)) m.source_ip = asio::ip::make_address(fmt::format("10.{}.{}.7", pick(3) * 64, pick(4)));
    const std::vector<int> ps = {80, 81, 443, 8000, 8081, 53, 54, 9999, 0};
    m.destination_port = std::uint16_t(ps[pick(ps.size())] + (chance(30) ? pick(60) : 0));
    m.source_port = std::uint16_t(ps[pick(ps.size())]);
    m.inbound_port = std::uint16_t(ps[pick(ps.size())]);
    if (chance(50)) m.process = koru_common::CompactText(mixed_case(of(kLabels)) + ".exe");
    return m;
  }

 private:
  std::mt19937_64 rng_;
};

// A GeoIP index of two countries: XX holds 10.64.0.0/10 and 2001:db8:1::/48,
// YY nothing (such rules can never match and are pruned).
const koru_rules::RuleContext& context() {
  static const koru_rules::RuleContext ctx = [] {
    koru_rules::IpRangeSetBuilder b;
    b.push_cidr(asio::ip::make_address("10.64.0.0"), 10);
    b.push_cidr(asio::ip::make_address("2001:db8:1::"), 48);
    auto index = std::make_shared<koru_rules::GeoIpIndex>();
    index->insert("XX", std::make_shared<const koru_rules::IpRangeSet>(std::move(b).build()));
    koru_rules::RuleContext c;
    c.geoip_index = std::move(index);
    return c;
  }();
  return ctx;
}

RuleList parse_all(const std::vector<std::string>& lines) {
  RuleList rules;
  for (const auto& l : lines) {
    auto r = koru_rules::parser::parse_rule_line(l, context(), koru_rules::RuleProviderTable{});
    EXPECT_TRUE(r.has_value()) << l << ": " << (r ? "" : r.error());
    if (r) rules.push_back(std::move(*r));
  }
  return rules;
}

// The reference: the first rule whose matcher accepts the connection.
std::optional<std::pair<std::uint32_t, std::string>> plain_walk(const RuleList& rules, const Metadata& m) {
  for (std::size_t i = 0; i < rules.size(); ++i)
    if (rules[i]->matches(m)) return std::pair{std::uint32_t(i), std::string(rules[i]->adapter())};
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::string>> compiled(const RuleProgram& p, const RuleList& rules,
                                                              const Metadata& m) {
  AcceptAllHooks hooks;
  const ScanOutcome out = scan_program(p, rules, m, hooks, false, false);
  EXPECT_FALSE(std::holds_alternative<ScanNeeds>(out));
  if (const auto* hit = std::get_if<ScanMatch>(&out))
    return std::pair{hit->rule_index, std::string(hit->target)};
  return std::nullopt;
}

std::string describe(const std::vector<std::string>& lines, const Metadata& m) {
  std::string s =
      fmt::format("host='{}' sniff='{}' dst={} src={} dport={} sport={} inport={} proc='{}' net={}\n",
                  m.host.view(), m.sniff_host.view(), m.destination_ip ? m.destination_ip->to_string() : "-",
                  m.source_ip ? m.source_ip->to_string() : "-", m.destination_port, m.source_port,
                  m.inbound_port, m.process.view(), int(m.network));
  for (std::size_t i = 0; i < lines.size(); ++i) s += fmt::format("  #{} {}\n", i, lines[i]);
  return s;
}

// Grows a random list until its compiled program holds `entries` entries (or
// the list stops growing, after a catch-all to DIRECT), then checks many
// connections against both evaluations.
void run_equivalence(std::size_t entries, std::uint64_t first_seed, int lists, int connections) {
  int exact = 0, indexed_hits = 0;
  for (int l = 0; l < lists; ++l) {
    const std::uint64_t seed = first_seed + std::uint64_t(l);
    Gen gen(seed);
    std::vector<std::string> lines;
    RuleList rules;
    RuleProgram program = compile_rules(rules);
    while (program.entries.size() < entries && lines.size() < entries * 3) {
      lines.push_back(gen.rule_line(lines));
      RuleList one = parse_all({lines.back()});
      for (auto& r : one) rules.push_back(std::move(r));
      // a program never holds more entries than its list has rules
      if (rules.size() >= entries) program = compile_rules(rules);
    }
    ASSERT_EQ(rules.size(), lines.size());
    if (program.entries.size() == entries) ++exact;
    ASSERT_EQ(program.has_domain_index, program.entries.size() > kDomainIndexThreshold);
    for (const auto& e : program.entries)
      if (e.node.kind == NodeKind::DomainIndexed) ++indexed_hits;
    for (int c = 0; c < connections; ++c) {
      const Metadata m = gen.connection();
      const auto want = plain_walk(rules, m);
      const auto got = compiled(program, rules, m);
      ASSERT_EQ(want, got) << "seed " << seed << " connection " << c << "\n" << describe(lines, m);
    }
  }
  // Most lists reach the size exactly (a catch-all to DIRECT stops the rest).
  EXPECT_GT(exact, lists / 2);
  if (entries > kDomainIndexThreshold) {
    EXPECT_GT(indexed_hits, 0);
  } else {
    EXPECT_EQ(indexed_hits, 0);
  }
}

TEST(RuleProgramEquivalence, LinearPathAt64Entries) { run_equivalence(64, 1000, 120, 400); }

TEST(RuleProgramEquivalence, IndexedPathAt65Entries) { run_equivalence(65, 5000, 120, 400); }

// Longer lists put more port, network and keyword entries into the walk's tables.
TEST(RuleProgramEquivalence, IndexedPathAt200Entries) { run_equivalence(200, 9000, 8, 400); }

// Some rules disabled, some targets slid over (B stands for a node without
// UDP, slid over on UDP flows) or passed: the scan goes on past a matching
// entry, which the walk's tables must not hide.
class MixedHooks final : public RouteHooks {
 public:
  explicit MixedHooks(const Metadata& m) : udp_(m.network == koru_common::NetworkType::Udp) {}
  Verdict target_verdict(std::string_view target) override {
    if (target == "B" && udp_) {
      ++skips;
      return Verdict::Skip;
    }
    if (target == "C") return Verdict::Pass;
    return Verdict::Accept;
  }
  bool is_pass_rule_target(std::string_view) override { return false; }
  bool is_enabled(std::uint32_t rule_index) override { return rule_index % 7 != 3; }
  int skips = 0;

 private:
  bool udp_;
};

std::string outcome_text(const ScanOutcome& out) {
  if (const auto* hit = std::get_if<ScanMatch>(&out)) return fmt::format("match #{} {}", hit->rule_index, hit->target);
  if (const auto* needs = std::get_if<ScanNeeds>(&out))
    return fmt::format("needs #{} ip={} process={}", needs->rule_index, needs->ip, needs->process);
  return "no match";
}

// The walk's tables change nothing: the same program scanned with them and
// with every walk entry tested in turn decides alike, also where the scan may
// stop to ask for the destination address or the process.
TEST(RuleProgramEquivalence, WalkTablesDecideAsTheWalkInTurn) {
  int with_tables = 0, skips = 0;
  for (int l = 0; l < 30; ++l) {
    const std::uint64_t seed = 20000 + std::uint64_t(l);
    Gen gen(seed);
    std::vector<std::string> lines;
    for (int i = 0; i < 300; ++i) lines.push_back(gen.rule_line(lines));
    const RuleList rules = parse_all(lines);
    const RuleProgram indexed = compile_rules(rules);
    RuleProgram in_turn = compile_rules(rules);
    if (indexed.walk_index) ++with_tables;
    in_turn.walk_index = nullptr;
    for (int c = 0; c < 300; ++c) {
      Metadata m = gen.connection();
      if (gen.chance(30)) m.process = {};
      const bool may_resolve = gen.chance(50), may_find = gen.chance(50);
      MixedHooks h1(m), h2(m);
      const std::string want = outcome_text(scan_program(in_turn, rules, m, h1, may_resolve, may_find));
      const std::string got = outcome_text(scan_program(indexed, rules, m, h2, may_resolve, may_find));
      ASSERT_EQ(want, got) << "seed " << seed << " connection " << c << " resolve=" << may_resolve
                           << " find=" << may_find << "\n"
                           << describe(lines, m);
      skips += h1.skips;
    }
  }
  EXPECT_GT(with_tables, 25);
  EXPECT_GT(skips, 0);  // the UDP slide is exercised
}

}  // namespace
}  // namespace koru_tunnel::rule_ir
