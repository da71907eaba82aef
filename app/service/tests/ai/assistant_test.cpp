// The rule-based assistant: the answer without intents over the figures it
// is given (the samples' evidence and average, the success rate only from
// five samples on, the measured latency, the texts for missing data), the
// branch the trigger words pick with its proposal, the order of the branches
// when words meet, a named node that fails, and the host search.

#include <gtest/gtest.h>

#include "pendra_service/assistant.hpp"

namespace pendra_service {
namespace {

using nlohmann::json;

TEST(GeneralAnswer, FiguresAndEvidenceBySampleCount) {
  struct Case {
    std::vector<std::uint32_t> samples;
    std::optional<std::uint64_t> latency;
    std::string evidence;
    std::string average;  // the 最近均值 card
    std::string rate;     // the 成功率 card
  };
  std::vector<std::uint32_t> twelve{1000, 1000};
  for (std::uint32_t i = 0; i < 10; ++i) twelve.push_back(20 + i);
  const Case cases[] = {
      {{}, std::nullopt, "暂无探活样本 · 数据不足时只讲现状，不做判断", "—", "—"},
      {{10, 11, 12}, 40, "3 次探活样本（偏少，仅供参考）· 失败 2 次 · 来源：稳定性引擎实时统计", "11", "—"},
      {{10, 11}, 40, "2 次探活样本（偏少，仅供参考）· 失败 2 次 · 来源：稳定性引擎实时统计", "10", "—"},
      {{10, 10, 10, 10, 10},
       40,
       "5 次探活样本 · 失败 2 次 · 稳定分 77 · 来源：稳定性引擎实时统计",
       "10",
       "98.7"},
      // The newest ten only: the two old samples of 1000 are left out.
      {twelve, 40, "12 次探活样本 · 失败 2 次 · 稳定分 77 · 来源：稳定性引擎实时统计", "24", "98.7"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.samples.size());
    AssistantFacts facts;
    facts.current_node = k.latency ? std::optional<std::string>("jp-01") : std::nullopt;
    facts.health.avg_latency_ms = k.latency;
    facts.health.success_rate = 0.987;
    facts.health.failure_count = 2;
    facts.health.score = 77;
    facts.probe_latencies = k.samples;
    const json a = general_answer(facts);
    EXPECT_EQ(a["evidence"], k.evidence);
    EXPECT_EQ(a["metrics"][1]["v"], k.average);
    EXPECT_EQ(a["metrics"][2], (json{{"k", "成功率"}, {"v", k.rate}, {"u", "%"}, {"hot", false}}));
    EXPECT_EQ(a["proposed"], nullptr);
    EXPECT_EQ(a["source"], "rule");
    // The lack of data is a value of "confidence", not a key of its own.
    EXPECT_FALSE(a.contains("insufficient_data"));
    if (k.latency) {
      EXPECT_EQ(a["confidence"], "measured");
      EXPECT_EQ(a["metrics"][0], (json{{"k", "当前延迟"}, {"v", "40"}, {"u", "ms"}, {"hot", true}}));
      EXPECT_TRUE(a["answer"].get<std::string>().starts_with("当前 jp-01，延迟 40ms，成功率 98.7%。"))
          << a["answer"];
      EXPECT_EQ(a["details"], "健康=healthy, 稳定分=77, 样本=有");
    } else {
      EXPECT_EQ(a["confidence"], "insufficient_data");
      EXPECT_TRUE(a["answer"].get<std::string>().starts_with("当前 未选择节点，延迟 无样本，"))
          << a["answer"];
      EXPECT_EQ(a["details"], "健康=healthy, 稳定分=77, 样本=无");
    }
  }
}

AssistantFacts measured_facts() {
  AssistantFacts facts;
  facts.current_node = "jp-01";
  facts.health.avg_latency_ms = 123;
  facts.health.success_rate = 0.5;
  facts.health.failure_count = 3;
  facts.health.score = 20;
  facts.health.level = tarvo_stability::HealthLevel::Critical;
  facts.health.reason = "critical_latency";
  return facts;
}

TEST(RuleAnswer, TriggerWordsPickTheBranchAndItsProposal) {
  struct Case {
    std::string question;
    std::string answer;  // the start of the answer
    std::string details;
    json proposed;
  };
  const json fastest = {{"action", "switch_fastest"}, {"arg", nullptr}, {"label", "测速并切换到最快节点"}};
  const json global = {{"action", "set_mode"}, {"arg", "global"}, {"label", "切换为全局代理"}};
  const json rule = {{"action", "set_mode"}, {"arg", "rule"}, {"label", "切换为分流规则模式"}};
  const json direct = {{"action", "set_mode"}, {"arg", "direct"}, {"label", "切换为直连模式"}};
  const json tun_on = {{"action", "tun_enable"}, {"arg", nullptr}, {"label", "开启 TUN 虚拟网卡"}};
  const json tun_off = {{"action", "tun_disable"}, {"arg", nullptr}, {"label", "关闭 TUN 虚拟网卡"}};
  const auto add = [](std::string host) {
    return json{{"action", "add_rule"}, {"arg", host}, {"label", "把 " + host + " 加入走代理规则"}};
  };
  const std::string switching = "可以。会对全部节点测速并切到最快的可用节点；当前是 jp-01（123ms）。";
  const std::string switch_details = "最近延迟=123ms, 失败=3, 判定=critical_latency";
  const std::string quality = "jp-01 当前延迟 123ms，成功率 50.0%，失败 3 次（critical_latency）。";
  const std::string quality_details = "健康=critical, 成功率=50.0%, 稳定分=20, 延迟=123ms, 失败=3";
  const std::string general = "当前 jp-01，延迟 123ms，成功率 50.0%。";
  const Case cases[] = {
      {"切换到最快的节点", switching, switch_details, fastest},
      {"换个线路", switching, switch_details, fastest},
      // Slow with a request to act; "帮" alone is no switch.
      {"好卡，帮我看看", switching, switch_details, fastest},
      {"帮我看看", general, "健康=critical, 稳定分=20, 样本=有", nullptr},
      {"全局模式", "执行后将把运行模式切换为「全局代理」。", "请求类型=mode:global", global},
      {"分流模式", "执行后将把运行模式切换为「分流规则」。", "请求类型=mode:rule", rule},
      {"切回分流", "执行后将把运行模式切换为「分流规则」。", "请求类型=mode:rule", rule},
      {"用规则模式", "执行后将把运行模式切换为「分流规则」。", "请求类型=mode:rule", rule},
      // No 模式, 切回 or 规则模式: the rule words ask for a host.
      {"换到分流规则", "告诉我具体是哪个网站或 IP（例如 ", "未从问题中识别到域名/IP", nullptr},
      {"切到直连", "执行后将把运行模式切换为「直连模式」。", "请求类型=mode:direct", direct},
      {"直连模式", "执行后将把运行模式切换为「直连模式」。", "请求类型=mode:direct", direct},
      {"直连", general, "健康=critical, 稳定分=20, 样本=有", nullptr},
      // TUN in any letter case, and any word holding it; 关 turns it off.
      {"开 TUN", "执行后将修改 TUN 虚拟网卡状态（系统代理会被关闭）。", "请求类型=tun:on", tun_on},
      {"TuN", "执行后将修改 TUN 虚拟网卡状态（系统代理会被关闭）。", "请求类型=tun:on", tun_on},
      {"tunnel", "执行后将修改 TUN 虚拟网卡状态（系统代理会被关闭）。", "请求类型=tun:on", tun_on},
      {"关于 TUN", "执行后将修改 TUN 虚拟网卡状态（系统代理会被关闭）。", "请求类型=tun:off", tun_off},
      {"禁用虚拟网卡", "执行后将修改 TUN 虚拟网卡状态（系统代理会被关闭）。", "请求类型=tun:off", tun_off},
      {"1.2.3.4 连不上", "会把 1.2.3.4 加入「走代理」自定义规则，添加后重新连接生效。", "识别目标: 1.2.3.4",
       add("1.2.3.4")},
      {"打开GitHub.com打不开", "会把 GitHub.com 加入「走代理」自定义规则，", "识别目标: GitHub.com",
       add("GitHub.com")},
      // A mode comes before the rule words.
      {"全局规则", "执行后将把运行模式切换为「全局代理」。", "请求类型=mode:global", global},
      {"为什么速度这么低", quality, quality_details, fastest},
      {"老是掉线", quality, quality_details, fastest},
      {"延迟高吗", quality, quality_details, fastest},
      {"", general, "健康=critical, 稳定分=20, 样本=有", nullptr},
      {"今天天气", general, "健康=critical, 稳定分=20, 样本=有", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.question);
    const json a = rule_answer(k.question, measured_facts());
    EXPECT_TRUE(a["answer"].get<std::string>().starts_with(k.answer)) << a["answer"];
    EXPECT_EQ(a["details"], k.details);
    EXPECT_EQ(a["proposed"], k.proposed);
    EXPECT_EQ(a["confidence"], "measured");
    EXPECT_EQ(a["source"], "rule");
  }
}

TEST(RuleAnswer, TextsWithoutANodeOrALatency) {
  const AssistantFacts none;
  const json a = rule_answer("切换节点", none);
  EXPECT_EQ(a["answer"], "可以。会对全部节点测速并切到最快的可用节点；当前是 未选择节点（无样本）。");
  EXPECT_EQ(a["details"], "最近延迟=无样本, 失败=0, 判定=healthy");
  EXPECT_EQ(a["confidence"], "insufficient_data");
  const json site = rule_answer("网站打不开", none);
  EXPECT_EQ(site["answer"],
            "告诉我具体是哪个网站或 IP（例如 example.com 或 1.2.3.4），我直接把它加进规则。当前 "
            "未选择节点，延迟 无样本。");
  EXPECT_EQ(site["proposed"], nullptr);
  // The whole answer's keys, in byte order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : a.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"answer", "confidence", "details", "evidence", "metrics",
                                            "proposed", "source"}));
  EXPECT_NE(a.dump().find(R"("metrics":[{"hot":false,"k":"当前延迟","u":"ms","v":"—"})"), std::string::npos)
      << "cards are written in key order";
}

TEST(RuleAnswer, ADirectLeakIsProposedOnlyWhenTheQuestionNamesNoHost) {
  AssistantFacts facts = measured_facts();
  int asked = 0;
  facts.direct_leak = [&]() -> std::optional<std::string> {
    ++asked;
    return "news.example";
  };
  const json leak = rule_answer("有泄漏吗", facts);
  EXPECT_EQ(leak["answer"], "发现 news.example 走了直连，可以把它加回代理。");
  EXPECT_EQ(leak["details"], "泄漏样本: news.example");
  EXPECT_EQ(leak["proposed"]["arg"], "news.example");
  EXPECT_EQ(asked, 1);
  // A named host wins; other branches never read the history.
  EXPECT_EQ(rule_answer("a.example.org 上不去", facts)["proposed"]["arg"], "a.example.org");
  EXPECT_EQ(rule_answer("全局模式", facts)["proposed"]["arg"], "global");
  EXPECT_EQ(rule_answer("很卡", facts)["proposed"]["action"], "switch_fastest");
  EXPECT_EQ(asked, 1);
}

AssistantNode node(std::string id, std::string name, std::uint64_t results = 0, std::uint32_t failing = 0,
                   std::optional<float> rate = std::nullopt) {
  return AssistantNode{std::move(id), std::move(name), results, failing, rate};
}

// The order of the branches when a question holds the words of several:
// a named routing mode first (also beside 切换 or 换), then the node switch,
// TUN, a named node that fails, a host for the rules, the speed.
TEST(RuleAnswer, IntentOrderWhenTriggerWordsMeet) {
  const struct Case {
    std::string question;
    std::string action;  // the proposed action; empty: none
    std::string arg;     // its "arg" when a text
  } cases[] = {
      {"切换到全局模式", "set_mode", "global"},
      {"帮我切换到全局模式", "set_mode", "global"},
      {"切换为直连模式", "set_mode", "direct"},
      {"换成分流模式", "set_mode", "rule"},
      {"切换到规则模式", "set_mode", "rule"},
      {"太卡了，帮我切到直连", "set_mode", "direct"},
      {"换个节点，用全局", "set_mode", "global"},
      // No mode named: the switch words keep their place before the rest.
      {"切换节点", "switch_fastest", ""},
      {"切换 TUN", "switch_fastest", ""},
      {"换个节点，example.com 打不开", "switch_fastest", ""},
      {"切换到直连", "set_mode", "direct"},  // 直连 with 切 names the mode
      {"开启 TUN，example.com 打不开", "tun_enable", ""},
      {"example.com 打不开", "add_rule", "example.com"},
      {"「东京 01」连不上，怎么办？", "switch_fastest", ""},
      {"「东京 01」打不开 example.com", "switch_fastest", ""},
      {"node-tokyo 不通", "switch_fastest", ""},  // by its id
      {"「大阪 02」连不上，怎么办？", "", ""},     // no such node: a host is asked for
      {"东京 01 怎么样", "", ""},                  // a node, but no trouble named
      {"为什么变慢了？", "switch_fastest", ""},
  };
  AssistantFacts facts = measured_facts();
  facts.nodes = {node("node-tokyo", "东京 01", 4, 3, 25.0f), node("node-tokyo-2", "东京")};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.question);
    const json p = rule_answer(k.question, facts)["proposed"];
    if (k.action.empty()) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_TRUE(p.is_object()) << p;
    EXPECT_EQ(p["action"], k.action);
    EXPECT_EQ(p["arg"], k.arg.empty() ? json(nullptr) : json(k.arg));
  }
}

// A question about a node that does not work names what the engine counted
// of it (the node by its name in the answer, by its row id in the details)
// and offers the switch to the fastest node.
TEST(RuleAnswer, ANodeThatFailsGetsItsCountsAndTheSwitch) {
  const struct Case {
    AssistantNode node;
    std::string answer;
    std::string details;
  } cases[] = {
      {node("p1/3f9a", "东京 01", 5, 3, 40.0f),
       "「东京 01」 最近连续失败 3 次（共 5 次结果，成功率 40.0%），它的服务器可能已不可用。可以对全部节点测速并切到最快的可用节点。",
       "节点=p1/3f9a, 连续失败=3, 结果=5"},
      {node("p1/3f9a", "东京 01", 2),
       "「东京 01」 最近一次结果是成功的（共 2 次结果）。如果现在连不上，可以对全部节点测速并切到最快的可用节点。",
       "节点=p1/3f9a, 连续失败=0, 结果=2"},
      {node("p1/3f9a", "东京 01"),
       "「东京 01」 还没有连接记录。可以对全部节点测速并切到最快的可用节点；也可以在「节点」里单独给它测速，看它是否可达。",
       "节点=p1/3f9a, 连续失败=0, 结果=0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.details);
    AssistantFacts facts = measured_facts();
    facts.nodes = {k.node};
    const json a = rule_answer("「东京 01」连不上，怎么办？", facts);
    EXPECT_EQ(a["answer"], k.answer);
    EXPECT_EQ(a["details"], k.details);
    EXPECT_EQ(a["proposed"], (json{{"action", "switch_fastest"}, {"arg", nullptr}, {"label", "测速并切换到最快节点"}}));
  }
  // The longest name the question holds is the node it means.
  AssistantFacts facts = measured_facts();
  facts.nodes = {node("short", "东京"), node("long", "东京 01")};
  EXPECT_EQ(rule_answer("东京 01 连不上", facts)["details"], "节点=long, 连续失败=0, 结果=0");
}

TEST(ExtractHost, FirstDomainOrAddressInTheText) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"1.2.3.4 连不上", "1.2.3.4"},
      {"999.1.1.1 连不上", std::nullopt},  // no address, and its last part is no letters
      {"1.2.3.04", std::nullopt},          // a leading zero
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255。", "255.255.255.255"},
      {"打开Example.COM打不开", "Example.COM"},  // straight after Chinese text, case kept
      {"example.com.", "example.com"},           // a trailing dot
      {"example.com-", "example.com"},
      {"a-b.example.co", "a-b.example.co"},
      {"123.com", std::nullopt},                 // only digits before the last dot
      {"example.abcdefgh", "example.abcdefgh"},  // eight letters
      {"example.abcdefghi", std::nullopt},       // nine
      {"example.c", std::nullopt},               // one
      {"example.c0m", std::nullopt},
      {"localhost", std::nullopt},  // no dot
      {"-.- ..", std::nullopt},
      // The first that qualifies; a match that does not is passed over.
      {"v2.0 或 foo.bar.dev 或 b.io", "foo.bar.dev"},
      {"x_y.com", "y.com"},  // "_" ends a match
      {"", std::nullopt},
  };
  for (const auto& [text, host] : cases) EXPECT_EQ(extract_host(text), host) << text;
}

}  // namespace
}  // namespace pendra_service
