#pragma once
// What the service knows when the rules judge an event: the memory entries
// worth recalling, the user's habits by hour, the caller's figures and a
// level from 0 to 3 that sums up how serious the situation is.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvo_engine/intelligence/memory/memory_state.hpp"

namespace tarvo_engine::intelligence {

enum class ScenarioSignalKind : std::uint8_t {
  ConnectionFailureStreak,
  ConnectionSuccessRateDrop,
  LatencyDegradation,
  BackendDegradation,
  NodeDegradation,
};
std::string_view signal_kind_name(ScenarioSignalKind kind) noexcept;

struct ScenarioSignal {
  ScenarioSignalKind kind = ScenarioSignalKind::LatencyDegradation;
};

struct DecisionInput {
  std::vector<std::pair<std::string, std::uint32_t>> candidates;
  std::optional<std::string> current_node;
  std::optional<float> success_rate_percent;
  std::optional<std::uint32_t> passthrough_value;
  std::uint64_t recent_event_count = 0;
  std::uint64_t failure_streak = 0;
};

struct RecalledMemory {
  std::string memory_type;
  std::string key;
  std::string value;
  float confidence = 0;
  friend bool operator==(const RecalledMemory&, const RecalledMemory&) = default;
};

struct HabitHint {
  std::string key;
  std::string text;
  std::uint8_t hour = 0;
  friend bool operator==(const HabitHint&, const HabitHint&) = default;
};

struct DecisionContext {
  std::vector<RecalledMemory> memories;
  std::vector<HabitHint> habits;
  std::optional<std::string> top_candidate;
  std::optional<std::string> current_node;
  std::optional<std::uint32_t> passthrough_value;
  std::optional<float> success_rate;
  std::map<std::string, std::string> attributes;
  std::uint64_t failure_streak = 0;
  Time time;
  std::uint8_t level = 0;

  // Reads the memory only; cannot fail.
  static DecisionContext build(const DecisionInput& input, const std::vector<ScenarioSignal>& signals,
                               const MemoryState& memory, const Time& time);
  // The context the rules get when the memory cannot be read: nothing
  // recalled, level 0.
  static DecisionContext empty(const Time& time);
};

// The memory entries that may be shown (key and value pass the sensitive-
// text screen), as recalled items, in the order given.
std::vector<RecalledMemory> recall_shareable_entries(const std::vector<RecallCandidate>& candidates);

}  // namespace tarvo_engine::intelligence
