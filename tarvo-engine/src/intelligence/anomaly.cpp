// Anomaly detection: the per-key rules over a key's window, the signals they
// leave, recovery of open anomalies, and the periodic correlation across
// nodes and transports that raises anomaly records.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "intelligence/probe_store.hpp"

namespace tarvo_engine::intelligence {

namespace {

constexpr std::size_t kRecentSpan = 20;
constexpr std::size_t kRulesFrom = 5;
constexpr std::int64_t kCorrelationWindowMs = 600'000;
constexpr std::int64_t kMergeWithinMs = 300'000;
constexpr std::int64_t kExpireAfterMs = 86'400'000;

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::uint32_t saturate_u32(std::uint64_t v) noexcept {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

using Span = std::pair<std::deque<WindowEntry>::const_iterator, std::deque<WindowEntry>::const_iterator>;

// The median of the successful outcomes that carry a total: the value at
// 1-based position max(1, ceil(k / 2)) of the k sorted values.
std::optional<std::uint64_t> median(Span span) {
  std::array<std::uint64_t, kWindowLimit> values;  // a window holds at most 64
  std::size_t k = 0;
  for (auto it = span.first; it != span.second; ++it)
    if (it->success && it->total_ms) values[k++] = *it->total_ms;
  if (k == 0) return std::nullopt;
  const std::size_t position = std::max<std::size_t>(1, (k + 1) / 2);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(position - 1),
                   values.begin() + static_cast<std::ptrdiff_t>(k));
  return values[position - 1];
}

std::size_t failures(Span span) {
  return static_cast<std::size_t>(
      std::count_if(span.first, span.second, [](const WindowEntry& e) { return !e.success; }));
}

std::size_t failures_at(Span span, std::uint8_t stage) {
  return static_cast<std::size_t>(std::count_if(span.first, span.second, [&](const WindowEntry& e) {
    return !e.success && e.stage && static_cast<std::uint8_t>(*e.stage) == stage;
  }));
}

// The stage most failures stopped at (the higher stage on equal counts).
std::optional<std::uint8_t> dominant_stage(Span span) {
  std::array<std::size_t, 8> counts{};
  for (auto it = span.first; it != span.second; ++it)
    if (!it->success && it->stage) ++counts[static_cast<std::size_t>(*it->stage)];
  std::optional<std::uint8_t> best;
  for (std::size_t i = 0; i < counts.size(); ++i)
    if (counts[i] > 0 && (!best || counts[i] >= counts[*best])) best = static_cast<std::uint8_t>(i);
  return best;
}

AnomalyCandidate finding(AnomalyType type, AnomalySeverity severity) {
  AnomalyCandidate c;
  c.anomaly_type = type;
  c.severity = severity;
  return c;
}

float confidence_of(std::size_t nodes, std::size_t transports) {
  const float n = static_cast<float>(nodes), t = static_cast<float>(transports);
  return std::min(0.3f + std::min(n / 5.0f, 0.3f) + std::min(t / 3.0f, 0.25f), 0.9f);
}

}  // namespace

std::string_view to_text(AnomalyType t) noexcept {
  return tarvo_profile::json_record::Enum<AnomalyType>::names[static_cast<std::size_t>(t)];
}
std::string_view to_text(AnomalyScope s) noexcept {
  return tarvo_profile::json_record::Enum<AnomalyScope>::names[static_cast<std::size_t>(s)];
}

std::vector<AnomalyCandidate> per_key_rules(ProbeWindow& window, const ProbeOutcome& outcome,
                                            std::uint64_t consecutive_failure) {
  std::vector<AnomalyCandidate> found;
  const auto& outcomes = window.recent_outcomes;
  const std::size_t n = outcomes.size();
  if (n >= kRulesFrom) {
    const std::size_t recent_count = std::min(n, kRecentSpan);
    const Span recent{outcomes.end() - static_cast<std::ptrdiff_t>(recent_count), outcomes.end()};
    const Span older{outcomes.begin(), recent.first};
    const std::size_t F = failures(recent);
    const std::size_t S = recent_count - F;
    const std::size_t G = n - recent_count;
    const std::size_t older_failures = failures(older);
    const double recent_rate = static_cast<double>(F) / static_cast<double>(recent_count);
    const double older_rate = G == 0 ? 0.0 : static_cast<double>(older_failures) / static_cast<double>(G);
    const std::optional<std::uint64_t> current = median(recent);
    const std::optional<std::uint64_t> baseline = median(older);

    // 1. A latency spike against the older outcomes.
    if (baseline && S >= 5 && current) {
      const double b = static_cast<double>(*baseline), c = static_cast<double>(*current);
      if (c >= std::max(4.0 * b, b + 300.0)) {
        auto f = finding(AnomalyType::LatencySpike,
                         c >= 8.0 * b ? AnomalySeverity::High : AnomalySeverity::Medium);
        f.evidence.baseline_p50_ms = baseline;
        f.evidence.current_p50_ms = current;
        f.evidence.window_samples = saturate_u32(S);
        found.push_back(f);
      }
    }
    const std::optional<std::uint8_t> recent_stage = dominant_stage(recent);
    // 2. A burst of failures.
    if (recent_rate >= 0.5 && (G <= 4 || recent_rate >= 0.8 || recent_rate >= 3.0 * older_rate + 0.2)) {
      auto f = finding(AnomalyType::FailureBurst,
                       recent_rate >= 0.8 ? AnomalySeverity::High : AnomalySeverity::Medium);
      f.evidence.failure_rate_before = static_cast<float>(older_rate);
      f.evidence.failure_rate_after = static_cast<float>(recent_rate);
      f.evidence.window_samples = saturate_u32(recent_count);
      f.evidence.dominant_failure_stage = recent_stage;
      found.push_back(f);
    }
    // 3. The failures moved to one stage.
    if (const auto d = recent_stage; F >= 5 && d) {
      const double share = static_cast<double>(failures_at(recent, *d)) / static_cast<double>(F);
      const bool holds =
          share >= 0.5 && (older_failures < 5 || share >= 2.0 * (static_cast<double>(failures_at(older, *d)) /
                                                                 static_cast<double>(older_failures)) +
                                                              0.2);
      if (holds) {
        auto f = finding(AnomalyType::FailureStageShift, AnomalySeverity::Medium);
        f.evidence.window_samples = saturate_u32(F);
        f.evidence.dominant_failure_stage = d;
        found.push_back(f);
      }
    }
    // 4. A slow climb against the first median seen.
    // Exact at the thresholds: c >= 1.3 r and previous >= 1.1 r in integers.
    if (current && window.reference_p50 && *window.reference_p50 > 0 && window.previous_p50) {
      using Wide = unsigned __int128;
      const Wide r = *window.reference_p50;
      if (Wide{*current} * 10 >= r * 13 && Wide{*window.previous_p50} * 10 >= r * 11) {
        auto f = finding(AnomalyType::DegradingTrend, AnomalySeverity::Low);
        f.evidence.baseline_p50_ms = window.reference_p50;
        f.evidence.current_p50_ms = current;
        f.evidence.window_samples = saturate_u32(S);
        found.push_back(f);
      }
    }
    if (!window.reference_p50 && current) window.reference_p50 = current;
    window.previous_p50 = current;
    // 5. Turns between anomalous and quiet recordings. A quiet recording
    // after a quiet one takes one turn back, so a key that has settled
    // stops counting as flapping.
    const bool anomalous = !found.empty();
    if (window.last_verdict != Verdict::None) {
      if (!anomalous && window.last_verdict == Verdict::Anomalous) {
        if (window.flap_count != std::numeric_limits<std::uint32_t>::max()) ++window.flap_count;
      } else if (!anomalous && window.last_verdict == Verdict::Quiet && window.flap_count > 0) {
        --window.flap_count;
      }
      if (window.flap_count >= 3) {
        auto f = finding(AnomalyType::Flapping, AnomalySeverity::Medium);
        f.evidence.window_samples = saturate_u32(recent_count);
        f.evidence.flapping_count = window.flap_count;
        found.push_back(f);
      }
    }
    window.last_verdict = anomalous ? Verdict::Anomalous : Verdict::Quiet;
  }
  // 6. A streak of failures, whatever the window holds.
  if (!outcome.success && consecutive_failure >= 5) {
    auto f = finding(AnomalyType::ConsecutiveFailure,
                     consecutive_failure >= 10 ? AnomalySeverity::High : AnomalySeverity::Medium);
    f.evidence.window_samples = saturate_u32(consecutive_failure);
    f.evidence.consecutive_failures = saturate_u32(consecutive_failure);
    found.push_back(f);
  }
  return found;
}

namespace {

void resolve_scope(ProbeStore::State& s, AnomalyScope scope, std::string_view key, std::int64_t t) {
  for (auto& [id, a] : s.anomalies) {
    if (a.scope != scope || a.scope_key != key) continue;
    if (a.status != AnomalyStatus::Detected && a.status != AnomalyStatus::Active) continue;
    a.status = AnomalyStatus::Recovered;
    a.recovered_at = t;
    a.evidence.recovery_duration_ms = saturating_sub(t, a.first_seen);
  }
}

}  // namespace

void detect(ProbeStore::State& s, KeyState& key, const ProbeOutcome& outcome) {
  const auto found = per_key_rules(key.window, outcome, key.aggregate.consecutive_failure);
  for (const AnomalyCandidate& f : found) {
    s.signal_queue.push_back({outcome.node_id, outcome.transport, outcome.timestamp_unix_ms,
                              f.evidence.dominant_failure_stage, f.severity, f.anomaly_type});
    while (s.signal_queue.size() > kSignalLimit) s.signal_queue.pop_front();
  }
  if (found.empty() && key.window.recent_outcomes.size() >= kRulesFrom) {
    resolve_scope(s, AnomalyScope::Node, outcome.node_id, outcome.timestamp_unix_ms);
    resolve_scope(s, AnomalyScope::Transport, outcome.transport, outcome.timestamp_unix_ms);
  }
}

void raise_anomaly(ProbeStore::State& s, AnomalyRecord raised, std::int64_t t) {
  for (auto& [id, a] : s.anomalies)
    if (saturating_sub(t, a.last_seen) > kExpireAfterMs) a.status = AnomalyStatus::Expired;
  const std::string id = raised.id;
  auto it = s.anomalies.find(id);
  const bool merge = it != s.anomalies.end() && saturating_sub(t, it->second.last_seen) <= kMergeWithinMs;
  if (merge) {
    AnomalyRecord& a = it->second;
    if (a.occurrence_count != std::numeric_limits<std::uint32_t>::max()) ++a.occurrence_count;
    a.last_seen = t;
    a.severity = std::max(a.severity, raised.severity);
    a.confidence = std::max(a.confidence, raised.confidence);
    a.evidence = raised.evidence;
  } else {
    raised.first_seen = raised.last_seen = t;
    raised.occurrence_count = 1;
    raised.status = AnomalyStatus::Detected;
    raised.recovered_at.reset();
    s.anomalies.insert_or_assign(id, std::move(raised));
  }
  s.anomaly_touched[id] = t;
  if (merge) return;
  while (s.anomalies.size() > kAnomalyLimit) {
    auto oldest = s.anomaly_touched.end();
    for (auto e = s.anomaly_touched.begin(); e != s.anomaly_touched.end(); ++e)
      if (oldest == s.anomaly_touched.end() || e->second < oldest->second) oldest = e;
    s.anomalies.erase(oldest->first);
    s.anomaly_touched.erase(oldest);
  }
}

void correlate(ProbeStore::State& s, std::int64_t t) {
  if (s.signal_queue.size() < 5) return;
  const std::int64_t since = saturating_sub(t, kCorrelationWindowMs);
  std::vector<const AnomalySignal*> taken;
  for (const AnomalySignal& sig : s.signal_queue)
    if (sig.time >= since) taken.push_back(&sig);
  if (taken.size() < 5) return;

  // Groups by transport, in the order each transport first appears.
  std::vector<std::pair<std::string_view, std::vector<const AnomalySignal*>>> groups;
  std::unordered_map<std::string_view, std::size_t> group_of;
  std::unordered_set<std::string_view> nodes;
  for (const AnomalySignal* sig : taken) {
    const auto [g, fresh] = group_of.try_emplace(sig->transport, groups.size());
    if (fresh) groups.emplace_back(sig->transport, std::vector<const AnomalySignal*>{});
    groups[g->second].second.push_back(sig);
    nodes.insert(sig->node_id);
  }
  const std::size_t N = nodes.size(), T = groups.size();

  std::vector<AnomalyRecord> raised;
  for (const auto& [transport, signals] : groups) {
    std::unordered_set<std::string_view> group_nodes;
    std::array<bool, 12> types{};
    std::array<std::size_t, 256> stage_counts{};
    AnomalySeverity highest = AnomalySeverity::Info;
    for (const AnomalySignal* sig : signals) {
      group_nodes.insert(sig->node_id);
      types[static_cast<std::size_t>(sig->anomaly_type)] = true;
      if (sig->dominant_stage) ++stage_counts[*sig->dominant_stage];
      highest = std::max(highest, sig->severity);
    }
    const std::size_t n = group_nodes.size();
    if (n < 3) continue;
    AnomalyRecord a;
    const bool environment = N > 2 && T > 1;
    a.anomaly_type = environment ? AnomalyType::NetworkEnvironmentAnomaly : AnomalyType::CrossNodeAnomaly;
    a.scope = AnomalyScope::Transport;
    a.scope_key = std::string(transport);
    a.severity = std::max(highest, environment ? AnomalySeverity::Critical : AnomalySeverity::High);
    a.confidence = confidence_of(n, T);
    a.evidence.window_seconds = 600;
    a.evidence.affected_nodes = saturate_u32(n);
    a.evidence.affected_transports = saturate_u32(T);
    a.evidence.window_samples = saturate_u32(signals.size());
    // The stage: the first signal's, replaced by any later signal's stage
    // that the group holds as often or more.
    std::optional<std::uint8_t> best;
    std::size_t best_count = 0;
    for (const AnomalySignal* sig : signals) {
      if (!sig->dominant_stage) continue;
      const std::size_t count = stage_counts[*sig->dominant_stage];
      if (!best || count >= best_count) {
        best = sig->dominant_stage;
        best_count = count;
      }
    }
    a.evidence.dominant_failure_stage = best;
    a.explanation = fmt::format(
        "{} nodes on transport {} showed {} anomaly type(s) in the same 10-minute window ({} transports "
        "affected)",
        n, transport, std::count(types.begin(), types.end(), true), T);
    a.id = fmt::format("{}|{}|{}", to_text(a.anomaly_type), to_text(a.scope), a.scope_key);
    raised.push_back(std::move(a));
  }
  if (T >= 2) {
    AnomalyRecord a;
    a.anomaly_type = AnomalyType::CrossTransportAnomaly;
    a.scope = AnomalyScope::NetworkEnvironment;
    a.scope_key = "*";
    a.severity = AnomalySeverity::High;
    a.confidence = confidence_of(N, T);
    a.evidence.window_seconds = 600;
    a.evidence.affected_nodes = saturate_u32(N);
    a.evidence.affected_transports = saturate_u32(T);
    a.evidence.window_samples = saturate_u32(taken.size());
    a.explanation = fmt::format("{} transports showed anomalies in the same window across {} nodes", T, N);
    a.id = fmt::format("{}|{}|{}", to_text(a.anomaly_type), to_text(a.scope), a.scope_key);
    raised.push_back(std::move(a));
  }
  for (AnomalyRecord& a : raised) raise_anomaly(s, std::move(a), t);
}

}  // namespace tarvo_engine::intelligence
