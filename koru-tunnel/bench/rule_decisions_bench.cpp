// Routing decisions per second over a mixed list of 100k rules: the compiled
// program (domain index, inline nodes) against a plain walk of the parsed
// rules. Meaningful in a release build only; run by hand:
//   build-release/koru-tunnel/rule_decisions_bench
#include <benchmark/benchmark.h>

#include <random>

#include <koru_rules/parser.hpp>

#include "koru_tunnel/rule_compiler.hpp"
#include "koru_tunnel/rule_scan.hpp"

namespace {

using namespace koru_tunnel::rule_ir;
using koru_common::Metadata;

// The compiled scan is handed both the program and the rules, so `program` has to come from this
// very list; changing `rules` afterwards would leave the two out of step.
struct Fixture {
  RuleList rules;
  RuleProgram program;
  std::vector<Metadata> connections;
};

// Mostly domain rules, as real lists are (suffixes and exact names), with
// about one rule in a hundred a network, port, keyword or logic rule, and a
// final MATCH.
Fixture& fixture() {
  // Built once, on the first call, and shared by both benchmarks, so they scan the same rules and
  // connections.
  static Fixture f = [] {
    Fixture built;
    // The fixed seed repeats the same data on each run of a build. Adding, removing or moving a
    // `pick` call shifts every later draw.
    std::mt19937_64 rng(42);
    auto pick = [&](std::size_t n) { return std::size_t(rng() % n); };
    const char* targets[] = {"A", "B", "C", "DIRECT"};
    std::vector<std::string> lines;
    constexpr std::size_t kRules = 100000;
    // Stops one short of `kRules` to leave the last place for MATCH: 99,999 drawn lines plus one.
    for (std::size_t i = 0; i + 1 < kRules; ++i) {
      const std::string t = targets[pick(4)];
      // Of 400 equal draws, cases 0 to 3 take one each (1% together), the exact names ten (2.5%)
      // and the suffixes the other 386 (96.5%).
      switch (pick(400)) {
        case 0:
          lines.push_back(fmt::format("IP-CIDR,{}.{}.0.0/16,{},no-resolve", 1 + pick(200), pick(256), t));
          break;
        case 1:
          lines.push_back(fmt::format("DST-PORT,{},{}", 1000 + pick(60000), t));
          break;
        case 2:
          lines.push_back(fmt::format("DOMAIN-KEYWORD,kw{},{}", pick(100000), t));
          break;
        case 3:
          lines.push_back(fmt::format("AND,((NETWORK,udp),(DST-PORT,{})),{}", 1000 + pick(60000), t));
          break;
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
        case 10:
        case 11:
        case 12:
        case 13:
          lines.push_back(fmt::format("DOMAIN,host{}.site{}.org,{}", i, pick(1000), t));
          break;
        default:
          lines.push_back(fmt::format("DOMAIN-SUFFIX,site{}-{}.com,{}", i, pick(1000), t));
      }
    }
    lines.push_back("MATCH,A");
    for (const auto& l : lines) {
      auto r =
          koru_rules::parser::parse_rule_line(l, koru_rules::RuleContext{}, koru_rules::RuleProviderTable{});
      // A line the parser refuses is skipped, so the list can be shorter than `kRules`.
      if (r) built.rules.push_back(std::move(*r));
    }
    built.program = compile_rules(built.rules);
    for (int i = 0; i < 1024; ++i) {
      Metadata m;
      const std::size_t n = pick(kRules);
      // Half the hosts have the shape of a suffix rule, but its second number must agree too, a 1
      // in 1000 chance. Most connections therefore run on to MATCH, the longest path for the plain
      // walk.
      m.host = pick(2) ? koru_common::CompactText(fmt::format("www.site{}-{}.com", n, pick(1000)))
                       : koru_common::CompactText(fmt::format("cdn{}.unknown.net", n));
      // Below 1000, the lowest port drawn above, so no port rule matches.
      m.destination_port = std::uint16_t(443);
      m.destination_ip = asio::ip::make_address_v4(std::uint32_t(rng()));
      built.connections.push_back(std::move(m));
    }
    return built;
  }();
  return f;
}

void BM_CompiledProgram(benchmark::State& state) {
  // Fetched before the timed loop, which keeps the building of the list out of the measurement.
  Fixture& f = fixture();
  AcceptAllHooks hooks;
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index and relies on exactly 1024 connections: 1024 & 1023 is 0 again.
    const Metadata& m = f.connections[i++ & 1023];
    benchmark::DoNotOptimize(scan_program(f.program, f.rules, m, hooks, false, false));
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()));
  state.counters["entries"] = double(f.program.entries.size());
}

void BM_PlainWalk(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    const Metadata& m = f.connections[i++ & 1023];
    // The list size stands for no match; otherwise the first matching rule's index replaces it.
    std::size_t hit = f.rules.size();
    for (std::size_t k = 0; k < f.rules.size(); ++k) {
      if (f.rules[k]->matches(m)) {
        hit = k;
        break;
      }
    }
    benchmark::DoNotOptimize(hit);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}

BENCHMARK(BM_CompiledProgram);
BENCHMARK(BM_PlainWalk);

}  // namespace

BENCHMARK_MAIN();
