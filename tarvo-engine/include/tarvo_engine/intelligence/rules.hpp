#pragma once
// The recommendation rules: what an admitted event means. Self-action
// suppression first, then the six scenario rules in their fixed order (R005,
// R006, R001, R002, R003, R004), else the base mapping from the severity.
// Pure computation over the inputs and the rules' own state.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_engine/intelligence/decision_context.hpp"
#include "tarvo_engine/intelligence/events.hpp"

namespace tarvo_engine::intelligence {

struct RulesState {
  // Assistant action id -> the time until which events it caused are suppressed.
  std::map<Uuid, Time> suppressed_actions;
  // Node id -> when the node was first seen degrading.
  std::map<std::string, Time> degraded_nodes;
  std::uint64_t suppression_cooldown_secs = 30;
  std::array<float, 4> level_thresholds{0.3f, 0.5f, 0.75f, 0.95f};
};

struct RuleDecision {
  std::string explanation;
  std::vector<std::string> evidence;
  std::optional<std::string> rule_id;
  std::optional<std::string> classified_type;
  float score = 0;
  std::uint8_t level = 0;
  std::optional<std::uint8_t> kind;
};

enum class BaselineWindowKind : std::uint8_t { Last1h, Previous1h, Last24h, Last7d, Last30d, AllTime };

struct BaselineWindow {
  std::optional<float> mean_latency;
  std::optional<std::uint32_t> p95_latency;
  std::uint64_t sample_count = 0;
  BaselineWindowKind kind = BaselineWindowKind::AllTime;
};

struct CorrelatedIncident {
  std::string name;
  std::vector<std::uint8_t> related_event_types;
  float confidence = 0;
};

struct DegradationPrediction {
  float probability = 0;
  float confidence = 0;
  std::uint8_t state = 0;  // 3: degradation expected
};

// What the rules read of a stored event: its type and time.
struct StoredEvent {
  EventType event_type = EventType::BackendConnectionStarted;
  Time timestamp;
};
// The stored events (newest first) as the rules read them.
std::vector<StoredEvent> stored_view(const std::vector<IntelEvent>& events);

struct RuleInputs {
  const IntelEvent& event;
  const DecisionContext& context;
  const std::vector<std::uint32_t>& latency_samples;
  const std::vector<StoredEvent>& stored_events;  // newest first
  Time now;
  std::optional<BaselineWindow> baseline = std::nullopt;
  std::optional<CorrelatedIncident> incident = std::nullopt;
  std::optional<DegradationPrediction> prediction = std::nullopt;
};

// The level of a score against the thresholds: below the first 0, below the
// second 1, .. else 4.
std::uint8_t level_of(float score, const std::array<float, 4>& thresholds) noexcept;

// Judges one event. A node that R001 first sees degrading on a latency report
// is remembered then, so that a degradation lasting past 120 s can be told
// and a later recovery recognised.
RuleDecision evaluate(RulesState& state, const RuleInputs& in);

}  // namespace tarvo_engine::intelligence
