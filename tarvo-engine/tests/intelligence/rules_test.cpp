// The recommendation rules at their thresholds: levels, R001 to R006, the
// base mapping and self-action suppression.
#include "tarvo_engine/intelligence/rules.hpp"

#include <gtest/gtest.h>

namespace tarvo_engine::intelligence {
namespace {

const Time kNow{1'700'000'000, 0};
Time ago(std::int64_t secs, std::uint32_t nanos = 0) {
  Time t = plus_secs(kNow, -secs);
  if (nanos != 0) {
    --t.seconds;
    t.nanos = 1'000'000'000 - nanos;
  }
  return t;
}

IntelEvent event(EventType type, EventPayload payload, Time t = kNow,
                 EventSeverity sev = EventSeverity::Warning) {
  IntelEvent e;
  e.payload = std::move(payload);
  e.event_type = type;
  e.severity = sev;
  e.source = 1;
  e.timestamp = t;
  return e;
}
IntelEvent failed(std::string node, Time t) {
  return event(EventType::BackendConnectionFailed,
               BackendConnection{std::move(node), std::nullopt, BackendKind::Embedded}, t);
}

// Runs the rules with the event stored first (newest) before `earlier`.
struct Judge {
  RulesState state;
  std::vector<std::uint32_t> samples;
  std::optional<BaselineWindow> baseline;
  DecisionContext context = DecisionContext::empty(kNow);
  RuleDecision operator()(const IntelEvent& e, std::vector<IntelEvent> earlier = {}, Time now = kNow) {
    earlier.insert(earlier.begin(), e);
    const std::vector<StoredEvent> stored = stored_view(earlier);
    RuleInputs in{e, context, samples, stored, now};
    in.baseline = baseline;
    return evaluate(state, in);
  }
};

TEST(RuleLevels, ChangeAtEachThreshold) {
  const RulesState s;
  struct Case {
    float score;
    std::uint8_t level;
  };
  for (const Case& c : std::vector<Case>{{0.0f, 0},
                                         {0.29999998f, 0},
                                         {0.3f, 1},
                                         {0.49999997f, 1},
                                         {0.5f, 2},
                                         {0.75f, 3},
                                         {0.7499999f, 2},
                                         {0.95f, 4},
                                         {0.98f, 4}})
    EXPECT_EQ(level_of(c.score, s.level_thresholds), c.level) << c.score;
}

TEST(RuleConnectionFailures, ThreeWithin300SecondsMatchR003) {
  struct Case {
    const char* name;
    std::vector<Time> earlier;   // failures before the event
    std::optional<float> score;  // none: the base mapping
    std::size_t n = 3;
  };
  const std::vector<Case> cases = {
      {"two earlier", {ago(10), ago(300)}, 0.65f},
      {"one earlier", {ago(10)}, std::nullopt},
      {"300.5 s rounds to 300 and counts", {ago(10), ago(300, 500'000'000)}, 0.65f},
      {"301 s is out", {ago(10), ago(301)}, std::nullopt},
      {"a future one counts", {plus_secs(kNow, 50), ago(1)}, 0.65f},
      {"four earlier", {ago(1), ago(2), ago(3), ago(4)}, 0.85f, 5},
      {"three earlier", {ago(1), ago(2), ago(3)}, 0.65f, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Judge judge;
    std::vector<IntelEvent> earlier;
    for (std::size_t i = 0; i < c.earlier.size(); ++i)
      earlier.push_back(failed(fmt::format("n{}", i), c.earlier[i]));
    const RuleDecision d = judge(failed("x", kNow), earlier);
    if (c.score) {
      EXPECT_EQ(d.rule_id, "R003");
      EXPECT_EQ(d.score, *c.score);
      EXPECT_EQ(d.level, *c.score < 0.75f ? 2 : 3);
      EXPECT_EQ(d.kind, 1);
      EXPECT_EQ(d.classified_type, "connection_retry");
      EXPECT_EQ(d.evidence,
                (std::vector<std::string>{fmt::format("failure_count={} (last 300s)", c.n), "threshold=3"}));
      EXPECT_NE(d.explanation.find("最近 300s 内检测到"), std::string::npos);
    } else {
      EXPECT_EQ(d.rule_id, "BASE");
      EXPECT_EQ(d.score, 0.45f);
      EXPECT_EQ(d.level, 1);
      EXPECT_FALSE(d.kind.has_value());
      EXPECT_EQ(d.explanation, "基础事件严重度映射: Warning");
      EXPECT_EQ(d.evidence, std::vector<std::string>{"event_type=backend_connection_failed"});
    }
  }
}

TEST(RulePacketLoss, MatchesFromThreePercent) {
  struct Case {
    float loss;
    std::optional<float> score;
  };
  for (const Case& c :
       std::vector<Case>{{2.9f, std::nullopt}, {3.0f, 0.55f}, {5.0f, 0.75f}, {7.0f, 0.92f}, {40.0f, 0.92f}}) {
    SCOPED_TRACE(c.loss);
    Judge judge;
    const RuleDecision d =
        judge(event(EventType::PacketLossChanged, PacketLoss{"n1", c.loss}, kNow, EventSeverity::Info));
    if (!c.score) {
      EXPECT_EQ(d.rule_id, "BASE");
      continue;
    }
    EXPECT_EQ(d.rule_id, "R002");
    EXPECT_FLOAT_EQ(d.score, *c.score);
    EXPECT_EQ(d.kind, 4);
    EXPECT_EQ(d.classified_type, "packet_loss_changed");
    EXPECT_EQ(d.evidence[0], fmt::format("packet_loss={:.1f}%", c.loss));
    EXPECT_EQ(d.evidence[1], "threshold=3%");
    EXPECT_EQ(d.evidence[2], "sustained=60s+");
  }
  Judge judge;
  EXPECT_EQ(judge(event(EventType::PacketLossChanged, PacketLoss{"n1", 3.0f})).explanation,
            "节点 n1 丢包率 3.0% 超过 3% 阈值，持续 60s+");
}

TEST(RuleDnsFailures, EveryDnsFailureMatchesR005) {
  struct Case {
    std::size_t earlier;
    std::size_t n;
    float score;
  };
  for (const Case& c : std::vector<Case>{{0, 2, 0.7f}, {1, 3, 0.7f}, {2, 4, 0.9f}}) {
    Judge judge;
    std::vector<IntelEvent> earlier(c.earlier,
                                    event(EventType::DnsFailure, OtherPayload{11, {{false, "a"}}}, ago(5)));
    const RuleDecision d = judge(event(EventType::DnsFailure, OtherPayload{11, {{false, "a"}}}), earlier);
    EXPECT_EQ(d.rule_id, "R005");
    EXPECT_EQ(d.score, c.score);
    EXPECT_EQ(d.kind, 7);
    EXPECT_EQ(d.explanation, fmt::format("检测到 {} 次连续 DNS 解析失败", c.n));
    EXPECT_EQ(d.evidence,
              (std::vector<std::string>{fmt::format("consecutive_dns_failures={}", c.n), "threshold=2"}));
  }
}

TEST(RuleInternetRecovered, NeedsAnOutageInTheStore) {
  Judge judge;
  const IntelEvent back = event(EventType::InternetRecovered, Connectivity{true}, kNow, EventSeverity::Info);
  EXPECT_EQ(judge(back).rule_id, "BASE");
  const RuleDecision d =
      judge(back, {event(EventType::InternetUnavailable, Connectivity{false}, ago(42, 300))});
  EXPECT_EQ(d.rule_id, "R006");
  EXPECT_EQ(d.score, 0.85f);
  EXPECT_EQ(d.level, 3);
  EXPECT_FALSE(d.kind.has_value());
  EXPECT_EQ(d.explanation, "互联网连接已恢复（中断持续约 42s）");
  EXPECT_EQ(d.evidence,
            (std::vector<std::string>{"internet_available=true", "previous_outage_duration=42s"}));
  // A connectivity report of another type that says the internet is back;
  // one that says it is not does not match.
  const std::vector<IntelEvent> outage{event(EventType::InternetUnavailable, Connectivity{false}, ago(5))};
  EXPECT_EQ(judge(event(static_cast<EventType>(38), Connectivity{true}), outage).rule_id, "R006");
  EXPECT_EQ(judge(event(static_cast<EventType>(38), Connectivity{false}), outage).rule_id, "BASE");
}

TEST(RuleLatencyDegradation, StaticBaselineMatchesFromTwiceTheMean) {
  struct Case {
    std::uint32_t v;
    bool matches;
  };
  for (const Case& c : std::vector<Case>{{199, false}, {200, true}}) {
    SCOPED_TRACE(c.v);
    Judge judge;
    // Samples whose mean, the event's own latency included, is 100 ms.
    judge.samples = {c.v, static_cast<std::uint32_t>(300 - c.v), 0};
    const RuleDecision d =
        judge(event(EventType::BackendConnectionFailed, BackendConnection{"n1", c.v, BackendKind::Embedded},
                    kNow, EventSeverity::Info));
    if (!c.matches) {
      EXPECT_EQ(d.rule_id, "BASE");
      continue;
    }
    EXPECT_EQ(d.rule_id, "R001");
    EXPECT_EQ(d.score, 0.5f);
    EXPECT_EQ(d.level, 2);
    EXPECT_FALSE(d.kind.has_value());
    EXPECT_EQ(d.classified_type, "latency_changed");
    EXPECT_EQ(d.evidence,
              (std::vector<std::string>{"current_latency=200ms", "baseline_avg=100ms", "ratio=2.00×",
                                        "sustained=0s", "static_threshold=avg×2=200ms"}));
    EXPECT_EQ(d.explanation, "节点 n1 延迟 200ms 为基线 100ms 的 2.0×，持续 0s（未达 120s 阈值）");
  }
  // No samples, or a mean of 0: no match.
  Judge judge;
  EXPECT_EQ(
      judge(event(EventType::BackendConnectionFailed, BackendConnection{"n1", 0, BackendKind::Embedded}))
          .rule_id,
      "BASE");
}

TEST(RuleLatencyDegradation, HistoricalBaselineAndSustainedDegradation) {
  Judge judge;
  judge.baseline = BaselineWindow{80.0f, 100, 25, BaselineWindowKind::Last24h};
  judge.state.degraded_nodes["n1"] = ago(150);
  const RuleDecision d = judge(event(EventType::LatencyChanged, NodeLatency{"n1", 400, 100}));
  EXPECT_EQ(d.rule_id, "R001");
  EXPECT_EQ(d.classified_type, "node_degraded");
  EXPECT_EQ(d.kind, 4);
  // ratio 5: 1 x 0.25 + 0.6 + 0.5 x 0.15 = 0.925, + 0.1 x 0.5 (c = 25/50), capped at 0.98.
  EXPECT_FLOAT_EQ(d.score, 0.975f);
  EXPECT_EQ(d.level, 4);
  EXPECT_EQ(d.evidence[3], "sustained=150s (>120s threshold)");
  EXPECT_EQ(d.evidence[4], "baseline_p95=100ms (n=25, window=last_24h), threshold=p95×2=200ms");
  EXPECT_EQ(d.explanation, "节点 n1 延迟劣化: 400ms (基线 80ms, 5.0×) 持续 150s");
  // The node stays tracked from its first time.
  EXPECT_EQ(judge.state.degraded_nodes.at("n1"), ago(150));

  // A window of 1 to 9 samples says why it is not used.
  Judge few;
  few.baseline = BaselineWindow{std::nullopt, 100, 5, BaselineWindowKind::Last1h};
  few.samples = {300, 100, 200};
  EXPECT_EQ(few(event(EventType::LatencyChanged, NodeLatency{"n2", 400, 100})).evidence[4],
            "historical baseline unavailable (only 5 samples, need >= 10)");
}

TEST(RuleLatencyDegradation, ANodeFirstSeenDegradingIsTrackedUntilItRecovers) {
  Judge judge;
  judge.samples = {100, 100, 100, 100};
  const auto latency = [](std::uint32_t v) {
    return event(EventType::LatencyChanged, NodeLatency{"n1", v, 100});
  };
  EXPECT_EQ(judge(latency(400)).classified_type, "latency_changed");
  ASSERT_TRUE(judge.state.degraded_nodes.contains("n1"));
  EXPECT_EQ(judge(latency(400), {}, plus_secs(kNow, 120)).classified_type, "latency_changed");
  const RuleDecision degraded = judge(latency(400), {}, plus_secs(kNow, 121));
  EXPECT_EQ(degraded.classified_type, "node_degraded");
  EXPECT_EQ(degraded.score, 0.5f);  // no success rate in the context: capped
  EXPECT_EQ(degraded.kind, 4);

  // R004: back within 1.2 x the baseline after 60 s; 121 ms is not.
  EXPECT_EQ(judge(latency(121), {}, plus_secs(kNow, 200)).rule_id, "BASE");
  const RuleDecision recovered = judge(latency(120), {}, plus_secs(kNow, 200));
  EXPECT_EQ(recovered.rule_id, "R004");
  EXPECT_EQ(recovered.score, 0.8f);
  EXPECT_EQ(recovered.explanation, "节点 n1 已恢复: 延迟 120ms 回到基线水平，持续 200s");
  EXPECT_EQ(recovered.evidence,
            (std::vector<std::string>{"current_latency=120ms", "recovered_for=200s (>60s)",
                                      "previously_degraded=true"}));
  EXPECT_FALSE(judge.state.degraded_nodes.contains("n1"));
  // Not tracked any more: no second recovery.
  EXPECT_EQ(judge(latency(100), {}, plus_secs(kNow, 300)).rule_id, "BASE");
}

TEST(RuleRecovery, NeedsSixtySecondsOfTracking) {
  Judge judge;
  judge.state.degraded_nodes["n1"] = ago(59);
  EXPECT_EQ(judge(event(EventType::LatencyChanged, NodeLatency{"n1", 100, 100})).rule_id, "BASE");
  judge.state.degraded_nodes["n1"] = ago(60);
  EXPECT_EQ(judge(event(EventType::LatencyChanged, NodeLatency{"n1", 100, 100})).rule_id, "R004");
}

TEST(RuleSuppression, AnEventOfARecentAssistantActionIsNotJudged) {
  Judge judge;
  const Uuid action = Uuid::v4();
  judge.state.suppressed_actions[action] = plus_secs(kNow, 10);
  judge.state.suppressed_actions[Uuid::v4()] = kNow;  // its time has come: pruned
  IntelEvent dns = event(EventType::DnsFailure, OtherPayload{11, {{false, "a"}}});
  dns.causation_id = action;
  const RuleDecision d = judge(dns);
  EXPECT_EQ(d.rule_id, "SUPPRESSION");
  EXPECT_EQ(d.classified_type, "dns_failure");
  EXPECT_EQ(d.score, 0.0f);
  EXPECT_EQ(d.level, 0);
  EXPECT_FALSE(d.kind.has_value());
  EXPECT_EQ(d.evidence,
            std::vector<std::string>{fmt::format("causation_id={} 在 30s 抑制冷却期内", action.to_string())});
  EXPECT_EQ(judge.state.suppressed_actions.size(), 1u);
  // Once its time has passed the rules run again.
  EXPECT_EQ(judge(dns, {}, plus_secs(kNow, 10)).rule_id, "R005");
  EXPECT_TRUE(judge.state.suppressed_actions.empty());
}

TEST(RuleBaseMapping, ScoresBySeverity) {
  struct Case {
    EventSeverity severity;
    float score;
    std::uint8_t level;
  };
  for (const Case& c : std::vector<Case>{{EventSeverity::Info, 0.1f, 0},
                                         {EventSeverity::Notice, 0.25f, 0},
                                         {EventSeverity::Warning, 0.45f, 1},
                                         {EventSeverity::Error, 0.65f, 2},
                                         {EventSeverity::Critical, 0.85f, 3}}) {
    Judge judge;
    const RuleDecision d = judge(event(static_cast<EventType>(44), OtherPayload{}, kNow, c.severity));
    EXPECT_EQ(d.score, c.score);
    EXPECT_EQ(d.level, c.level);
    EXPECT_EQ(d.explanation, fmt::format("基础事件严重度映射: {}", severity_name(c.severity)));
    EXPECT_EQ(d.classified_type, "subscription_failed");
  }
}

}  // namespace
}  // namespace tarvo_engine::intelligence
