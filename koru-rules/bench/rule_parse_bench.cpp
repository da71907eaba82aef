// Rule-line parsing with many distinct targets (interning must stay linear)
// and classical rule-set matching with and without domain groups.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "koru_common/metadata.hpp"
#include "koru_rules/parser.hpp"
#include "koru_rules/rule_set.hpp"

namespace {

using namespace koru_rules;

void BM_ParseRulesDistinctTargets(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> lines;
  lines.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    lines.push_back(fmt::format("DOMAIN-SUFFIX,site{}.example,target-{}", i, i));
  const RuleContext ctx;
  const RuleProviderTable providers;
  for (auto _ : state) {
    std::vector<RulePtr> rules;
    rules.reserve(n);
    for (const auto& l : lines) rules.push_back(std::move(*parser::parse_rule_line(l, ctx, providers, 0)));
    benchmark::DoNotOptimize(rules.data());
  }
  state.SetComplexityN(static_cast<benchmark::IterationCount>(n));
}
BENCHMARK(BM_ParseRulesDistinctTargets)->Arg(10000)->Arg(100000)->Complexity(benchmark::oN);

void BM_ClassicalMatch(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < n; ++i) lines.push_back(fmt::format("DOMAIN-SUFFIX,zone{}.net", i));
  auto set = rule_set::build_from_payload(RuleSetBehavior::Classical, lines, RuleContext{});
  koru_common::Metadata miss;
  miss.host = "www.unrelated.example.org";
  for (auto _ : state) benchmark::DoNotOptimize(set->matches(miss));
}
BENCHMARK(BM_ClassicalMatch)->Arg(60)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
