/*
 * Judges one event against six rules and turns the first match into a decision, or maps the
 * event's severity to a score when none matches. Before that, evaluate() drops expired
 * suppressions and stops early if the event was caused by an action still in its cooldown. The
 * rules read the inputs and the state without changing them; evaluate() then updates the list of
 * degraded nodes. That list links successive calls, since it tells the latency rule how long a
 * node has been slow and the recovery rule which nodes may recover. Stored events must come newest
 * first.
 */
#include "tarvo_engine/intelligence/rules.hpp"

#include <algorithm>
#include <cmath>

namespace tarvo_engine::intelligence {

namespace {

// What a rule hands back to evaluate(), which adds the rule id and the level. kind stays empty for
// matches that set none.
struct ScenarioMatch {
  std::string explanation;
  std::vector<std::string> evidence;
  float score = 0;
  std::optional<std::uint8_t> kind;
  EventType classified_type = EventType::BackendConnectionStarted;
};

// The rules read three lists of the stored events (failures, DNS failures,
// outages, each newest first); each rule walks the stored events for its
// own list only when the event is one it judges, so no list is built.
struct RuleContext {
  // References, so a context must not outlive the evaluate() call that built it.
  const RuleInputs& in;
  const RulesState& state;
};

bool is_failure(EventType t) noexcept {
  return t == EventType::ConnectionClosed || t == EventType::BackendConnectionFailed;
}

// Indexed by the numeric value of the window's kind, so the order must follow that enum.
constexpr std::array<std::string_view, 6> kWindowWords{"last_1h", "previous_1h", "last_24h",
                                                       "last_7d", "last_30d",    "all_time"};
constexpr std::array<float, 5> kSeverityScores{0.1f, 0.25f, 0.45f, 0.65f, 0.85f};

const NodeLatency* node_latency(const IntelEvent& e) { return std::get_if<NodeLatency>(&e.payload); }

// An empty result means the node is not listed as degraded, which differs from 0, a node listed
// just now.
std::optional<std::int64_t> degraded_for(const RulesState& state, const std::string& node, const Time& now) {
  auto it = state.degraded_nodes.find(node);
  if (it == state.degraded_nodes.end()) return std::nullopt;
  return elapsed_secs(it->second, now);
}

// R005: repeated DNS failures (the list holds the event itself).
std::optional<ScenarioMatch> rule_dns_failures(const RuleContext& ctx) {
  if (ctx.in.event.event_type != EventType::DnsFailure) return std::nullopt;
  // The 1 is the event being judged, so one stored failure is enough to match. Three stored
  // failures give 4 and raise the score from 0.7 to 0.9.
  const std::size_t n =
      static_cast<std::size_t>(std::count_if(ctx.in.stored_events.begin(), ctx.in.stored_events.end(),
                                             [](const StoredEvent& e) { return e.event_type == EventType::DnsFailure; })) +
      1;
  if (n < 2) return std::nullopt;
  return ScenarioMatch{fmt::format("检测到 {} 次连续 DNS 解析失败", n),
                       {fmt::format("consecutive_dns_failures={}", n), "threshold=2"},
                       n >= 4 ? 0.9f : 0.7f,
                       7,
                       EventType::DnsFailure};
}

// R006: connectivity back after an outage.
std::optional<ScenarioMatch> rule_internet_recovered(const RuleContext& ctx) {
  const auto* conn = std::get_if<Connectivity>(&ctx.in.event.payload);
  // Either the event type or a payload reporting internet access opens the rule, so a connectivity
  // event of another type can match too.
  if (ctx.in.event.event_type != EventType::InternetRecovered && !(conn && conn->internet_available))
    return std::nullopt;
  // The list is newest first, so the first hit is the latest outage; another order would give too
  // long a duration. Without a stored outage there is nothing to recover from.
  const auto newest = std::find_if(ctx.in.stored_events.begin(), ctx.in.stored_events.end(),
                                   [](const StoredEvent& e) { return e.event_type == EventType::InternetUnavailable; });
  if (newest == ctx.in.stored_events.end()) return std::nullopt;
  const std::int64_t outage = elapsed_secs(newest->timestamp, ctx.in.now);
  return ScenarioMatch{fmt::format("互联网连接已恢复（中断持续约 {}s）", outage),
                       {"internet_available=true", fmt::format("previous_outage_duration={}s", outage)},
                       0.85f,
                       std::nullopt,
                       EventType::InternetRecovered};
}

bool incident_counts(const std::optional<CorrelatedIncident>& incident) {
  if (!incident) return false;
  const auto& types = incident->related_event_types;
  // The related types are plain numbers, and either of these two is enough.
  return std::find(types.begin(), types.end(), 2) != types.end() ||
         std::find(types.begin(), types.end(), 10) != types.end();
}

// R001: latency far above the node's baseline.
std::optional<ScenarioMatch> rule_latency_degradation(const RuleContext& ctx) {
  const IntelEvent& event = ctx.in.event;
  std::uint32_t v = 0;
  std::string node;
  if (const auto* b = std::get_if<BackendConnection>(&event.payload); b && b->latency_ms) {
    v = *b->latency_ms;
    node = b->node_id;
  } else if (const auto* l = node_latency(event)) {
    v = l->latency_ms;
    node = l->node_id;
  } else {
    // A backend connection without a measured latency also ends here, as its payload is not a
    // NodeLatency.
    return std::nullopt;
  }

  const auto& window = ctx.in.baseline;
  double threshold = 0, base = 0, c = 0;
  bool historical = false;
  std::string baseline_line;
  // Below 10 samples, or without a p95, the rule falls back to the average of the recent samples.
  if (window && window->sample_count >= 10 && window->p95_latency) {
    threshold = 2.0 * *window->p95_latency;
    // The threshold comes from the p95 but the ratio from the mean. With p95 100, mean 60 and a
    // reading of 210, the threshold is 200 and the ratio 3.5.
    base = window->mean_latency ? static_cast<double>(*window->mean_latency) : *window->p95_latency;
    // Trust grows with the sample count: 25 samples give 0.5, and 50 or more give 1.
    c = std::min(static_cast<double>(window->sample_count) / 50.0, 1.0);
    historical = true;
    baseline_line =
        fmt::format("baseline_p95={}ms (n={}, window={}), threshold=p95×2={:.0f}ms", *window->p95_latency,
                    window->sample_count, kWindowWords[static_cast<std::size_t>(window->kind)], threshold);
  } else {
    const auto& samples = ctx.in.latency_samples;
    if (samples.empty()) return std::nullopt;
    // In integers: every partial sum is exact, as it would be in a double.
    std::uint64_t sum = 0;
    for (std::uint32_t s : samples) sum += s;
    base = static_cast<double>(sum) / static_cast<double>(samples.size());
    // An average of 0 would make the threshold 0, match every reading and then divide by zero.
    if (!(base > 0)) return std::nullopt;
    threshold = 2.0 * base;
    baseline_line = window && window->sample_count >= 1 && window->sample_count <= 9
                        ? fmt::format("historical baseline unavailable (only {} samples, need >= 10)",
                                      window->sample_count)
                        : fmt::format("static_threshold=avg×2={:.0f}ms", threshold);
  }
  if (static_cast<double>(v) < threshold) return std::nullopt;
  const double ratio = static_cast<double>(v) / base;
  // A node not yet listed counts as 0 s, so its first slow reading takes the short branch below.
  const std::int64_t sustained = degraded_for(ctx.state, node, ctx.in.now).value_or(0);
  const float r = static_cast<float>(ratio);
  const float cf = static_cast<float>(c);

  ScenarioMatch m;
  m.evidence = {fmt::format("current_latency={}ms", v), fmt::format("baseline_avg={:.0f}ms", base),
                fmt::format("ratio={:.2f}×", ratio)};
  // Up to 120 s the match is reported as a latency change, without a kind. It still matters for
  // later calls, because evaluate() lists the node and so starts the clock.
  if (sustained <= 120) {
    float score = std::min(r - 1.0f, 1.0f) * 0.4f + 0.2f;
    // With ratio 2 and full trust the score is 0.6 + 0.15 = 0.75. Without history the ratio is at
    // least 2, so 0.6 is cut to 0.5.
    score = historical ? std::min(score + 0.15f * cf, 0.98f) : std::min(score, 0.5f);
    m.evidence.push_back(fmt::format("sustained={}s", sustained));
    m.evidence.push_back(baseline_line);
    if (incident_counts(ctx.in.incident)) {
      m.evidence.push_back(fmt::format("correlated incident {} (confidence={:.2f}, {} related events)",
                                       ctx.in.incident->name, ctx.in.incident->confidence,
                                       ctx.in.incident->related_event_types.size()));
      // Added after the cut to 0.5, so an incident can lift a match without history to 0.6.
      score = std::min(score + 0.1f, 0.98f);
    }
    if (ctx.in.prediction && ctx.in.prediction->state == 3) {
      m.evidence.push_back(
          fmt::format("prediction warns of degradation (probability={:.2f}, confidence={:.2f})",
                      ctx.in.prediction->probability, ctx.in.prediction->confidence));
      score = std::min(score + 0.1f * ctx.in.prediction->probability, 0.98f);
    }
    m.explanation = fmt::format("节点 {} 延迟 {}ms 为基线 {:.0f}ms 的 {:.1f}×，持续 {}s（未达 120s 阈值）",
                                node, v, base, ratio, sustained);
    m.score = score;
    m.classified_type = EventType::LatencyChanged;
    return m;
  }
  // Ratio 3.5 held for 150 s gives 0.125 + 0.6 + 0.075 = 0.8. Ratio 5 held for 300 s would reach
  // 1.0 and is held at 0.98.
  float score = std::min(std::min((r - 2.0f) / 3.0f, 1.0f) * 0.25f + 0.6f +
                             std::min(static_cast<float>(sustained) / 300.0f, 1.0f) * 0.15f,
                         0.98f);
  if (historical)
    score = std::min(score + 0.1f * cf, 0.98f);
  else if (!ctx.in.context.success_rate)
    score = std::min(score, 0.5f);
  m.evidence.push_back(fmt::format("sustained={}s (>120s threshold)", sustained));
  m.evidence.push_back(baseline_line);
  if (incident_counts(ctx.in.incident)) {
    m.evidence.push_back(fmt::format("correlated incident {} (confidence={:.2f})", ctx.in.incident->name,
                                     ctx.in.incident->confidence));
    score = std::min(score + 0.08f, 0.98f);
  }
  if (ctx.in.prediction && ctx.in.prediction->state == 3) {
    m.evidence.push_back(fmt::format("prediction confirms degradation risk (probability={:.2f})",
                                     ctx.in.prediction->probability));
    score = std::min(score + 0.08f * ctx.in.prediction->probability, 0.98f);
  }
  m.explanation = fmt::format("节点 {} 延迟劣化: {}ms (基线 {:.0f}ms, {:.1f}×) 持续 {}s", node, v, base,
                              ratio, sustained);
  m.score = score;
  m.kind = 4;
  m.classified_type = EventType::NodeDegraded;
  return m;
}

// R002: packet loss of 3 % or more.
std::optional<ScenarioMatch> rule_packet_loss(const RuleContext& ctx) {
  const auto* p = std::get_if<PacketLoss>(&ctx.in.event.payload);
  // Written as a negated comparison so that a NaN loss is rejected as well.
  if (p == nullptr || !(p->loss_percent >= 3.0f)) return std::nullopt;
  const float x = p->loss_percent;
  // A loss of 5 % gives 0.2 + 0.55 = 0.75; from 7 % on, the sum passes 0.92 and is capped there.
  return ScenarioMatch{fmt::format("节点 {} 丢包率 {:.1f}% 超过 {}% 阈值，持续 {}s+", p->node_id, x, 3, 60),
                       {fmt::format("packet_loss={:.1f}%", x), "threshold=3%", "sustained=60s+"},
                       std::min(std::min((x - 3.0f) / 10.0f, 0.4f) + 0.55f, 0.92f),
                       4,
                       EventType::PacketLossChanged};
}

// R003: three or more connection failures within 300 s.
std::optional<ScenarioMatch> rule_connection_failures(const RuleContext& ctx) {
  const EventType t = ctx.in.event.event_type;
  if (t != EventType::BackendConnectionFailed && t != EventType::ConnectionClosed &&
      t != EventType::ConnectionRetry)
    return std::nullopt;
  // A retry can trigger the rule but is not counted as a failure. The count comes from the stored
  // events alone, so three of them must be stored, whatever the current event is.
  std::size_t n = 0;
  for (const StoredEvent& e : ctx.in.stored_events)
    if (is_failure(e.event_type) && elapsed_secs(e.timestamp, ctx.in.now) <= 300) ++n;
  if (n < 3) return std::nullopt;
  return ScenarioMatch{fmt::format("最近 300s 内检测到 {} 次连接失败，连接不稳定", n),
                       {fmt::format("failure_count={} (last 300s)", n), "threshold=3"},
                       n >= 5 ? 0.85f : 0.65f,
                       1,
                       EventType::ConnectionRetry};
}

// R004: a degraded node back near its baseline for 60 s or more.
std::optional<ScenarioMatch> rule_node_recovered(const RuleContext& ctx) {
  const NodeLatency* l = node_latency(ctx.in.event);
  // Compares with the baseline in the event itself, not with the window used by R001: for a
  // baseline of 100 ms, 120 passes and 121 does not.
  if (l == nullptr || static_cast<double>(l->latency_ms) > 1.2 * static_cast<double>(l->baseline_ms))
    return std::nullopt;
  const auto elapsed = degraded_for(ctx.state, l->node_id, ctx.in.now);
  // A node that is not listed as degraded stops here, so ordinary good readings do not report a
  // recovery.
  if (!elapsed || *elapsed < 60) return std::nullopt;
  return ScenarioMatch{
      fmt::format("节点 {} 已恢复: 延迟 {}ms 回到基线水平，持续 {}s", l->node_id, l->latency_ms, *elapsed),
      {fmt::format("current_latency={}ms", l->latency_ms), fmt::format("recovered_for={}s (>60s)", *elapsed),
       "previously_degraded=true"},
      0.8f,
      std::nullopt,
      EventType::NodeRecovered};
}

}  // namespace

// Keeps the order of the input, so events passed newest first stay so for the outage search.
std::vector<StoredEvent> stored_view(const std::vector<IntelEvent>& events) {
  std::vector<StoredEvent> out;
  out.reserve(events.size());
  for (const IntelEvent& e : events) out.push_back({e.event_type, e.timestamp});
  return out;
}

// Expects ascending thresholds, and a score equal to one belongs to the level above. With 0.2,
// 0.4, 0.6 and 0.8, a score of 0.4 gives level 2.
std::uint8_t level_of(float score, const std::array<float, 4>& t) noexcept {
  if (score < t[0]) return 0;
  if (score < t[1]) return 1;
  if (score < t[2]) return 2;
  if (score < t[3]) return 3;
  return 4;
}

RuleDecision evaluate(RulesState& state, const RuleInputs& in) {
  const IntelEvent& event = in.event;
  // Entries whose time is at or before now go first, so finding an id afterwards is proof that its
  // cooldown still runs.
  std::erase_if(state.suppressed_actions, [&](const auto& item) { return !(item.second > in.now); });
  if (event.causation_id && state.suppressed_actions.contains(*event.causation_id)) {
    // Score, level and kind keep their defaults, and the degraded nodes are left alone, so a
    // suppressed event does not start or end a node's degradation.
    RuleDecision d;
    d.explanation = "self_action_suppression: 事件由近期助手动作产生，抑制反应式推荐";
    d.evidence = {fmt::format("causation_id={} 在 {}s 抑制冷却期内", event.causation_id->to_string(),
                              state.suppression_cooldown_secs)};
    d.rule_id = "SUPPRESSION";
    d.classified_type = std::string(event_type_word(event.event_type));
    return d;
  }

  const RuleContext ctx{in, state};

  using Rule = std::optional<ScenarioMatch> (*)(const RuleContext&);
  // Order is priority, as the first match ends the search. A latency event is offered to R001
  // before R004, so a reading that counts as degraded is not also reported as recovered.
  static constexpr std::array<std::pair<std::string_view, Rule>, 6> kRules{{
      {"R005", &rule_dns_failures},
      {"R006", &rule_internet_recovered},
      {"R001", &rule_latency_degradation},
      {"R002", &rule_packet_loss},
      {"R003", &rule_connection_failures},
      {"R004", &rule_node_recovered},
  }};
  for (const auto& [id, rule] : kRules) {
    auto m = rule(ctx);
    if (!m) continue;
    RuleDecision d;
    d.explanation = std::move(m->explanation);
    d.evidence = std::move(m->evidence);
    d.rule_id = std::string(id);
    d.classified_type = std::string(event_type_word(m->classified_type));
    d.score = m->score;
    d.level = level_of(m->score, state.level_thresholds);
    d.kind = m->kind;
    // Runs after the rule, so the rule saw the list as it was before this event. Matches on other
    // payloads leave it unchanged.
    if (const NodeLatency* l = node_latency(event)) {
      if (m->classified_type == EventType::NodeRecovered)
        state.degraded_nodes.erase(l->node_id);
      else if (m->classified_type == EventType::NodeDegraded ||
               m->classified_type == EventType::LatencyChanged)
        state.degraded_nodes.try_emplace(l->node_id, in.now);
    }
    return d;
  }

  RuleDecision d;
  const auto severity = static_cast<std::size_t>(event.severity);
  // The third severity gives 0.45, for example; a value beyond the table gives 0 instead of an
  // out-of-range read.
  d.score = severity < kSeverityScores.size() ? kSeverityScores[severity] : 0.0f;
  d.explanation = fmt::format("基础事件严重度映射: {}", severity_name(event.severity));
  d.evidence = {fmt::format("event_type={}", event_type_word(event.event_type))};
  d.rule_id = "BASE";
  d.classified_type = std::string(event_type_word(event.event_type));
  d.level = level_of(d.score, state.level_thresholds);
  return d;
}

}  // namespace tarvo_engine::intelligence
