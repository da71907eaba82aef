#include "tarvo_engine/intelligence/decision_context.hpp"

#include <algorithm>

#include <koru_common/unicode_text.hpp>

#include "tarvo_engine/intelligence/events.hpp"

namespace tarvo_engine::intelligence {

namespace {

constexpr std::array<std::string_view, 5> kSignalNames{"connection_failure_streak",
                                                       "connection_success_rate_drop", "latency_degradation",
                                                       "backend_degradation", "node_degradation"};

// "8 | office" gives hour 8 and "office"; none when the value has no bar or
// its first piece is not a number of at most 255.
std::optional<HabitHint> habit_hint(const MemoryEntry& e) {
  using koru_common::unicode_text::parse_ascii_decimal;
  using koru_common::unicode_text::trim;
  if (!is_shareable_text(e.key) || !is_shareable_text(e.value)) return std::nullopt;
  const std::string_view value = e.value;
  const std::size_t bar = value.find('|');
  const auto hour = parse_ascii_decimal(trim(value.substr(0, bar)), 255);
  if (!hour || bar == std::string_view::npos) return std::nullopt;
  const std::string_view rest = value.substr(bar + 1);
  const std::string_view text = trim(rest.substr(0, rest.find('|')));
  if (!is_shareable_text(text)) return std::nullopt;
  return HabitHint{e.key, std::string(text), static_cast<std::uint8_t>(std::min<std::uint64_t>(*hour, 23))};
}

}  // namespace

std::string_view signal_kind_name(ScenarioSignalKind kind) noexcept {
  return kSignalNames[static_cast<std::size_t>(kind)];
}

std::vector<RecalledMemory> recall_shareable_entries(const std::vector<RecallCandidate>& candidates) {
  std::vector<RecalledMemory> out;
  for (const RecallCandidate& c : candidates)
    if (is_shareable_text(c.key) && is_shareable_text(c.value))
      out.push_back({std::string(memory_type_name(c.memory_type)), c.key, c.value, c.confidence});
  return out;
}

DecisionContext DecisionContext::empty(const Time& time) {
  DecisionContext ctx;
  ctx.time = time;
  return ctx;
}

DecisionContext DecisionContext::build(const DecisionInput& input, const std::vector<ScenarioSignal>& signals,
                                       const MemoryState& memory, const Time& time) {
  DecisionContext ctx;
  const bool serious_signal = std::any_of(signals.begin(), signals.end(), [](const ScenarioSignal& s) {
    const std::string_view name = signal_kind_name(s.kind);
    return name.find("failure_streak") != std::string_view::npos ||
           name.find("success_rate") != std::string_view::npos;
  });
  if (serious_signal || input.failure_streak > 2)
    ctx.level = 3;
  else if (input.success_rate_percent && *input.success_rate_percent < 70.0f)
    ctx.level = 2;
  else if (input.recent_event_count != 0)
    ctx.level = 1;

  if (input.success_rate_percent)
    ctx.success_rate = std::clamp(*input.success_rate_percent / 100.0f, 0.0f, 1.0f);

  const std::pair<std::string, std::uint32_t>* top = nullptr;
  for (const auto& c : input.candidates)
    if (top == nullptr || c.second >= top->second) top = &c;
  if (top != nullptr) ctx.top_candidate = top->first;

  ctx.memories = recall_shareable_entries(memory.recall_memories(0.3f));

  for (const MemoryEntry& e : memory.entries_of_type(static_cast<std::uint8_t>(MemoryType::Habit)))
    if (auto hint = habit_hint(e)) ctx.habits.push_back(std::move(*hint));
  std::stable_sort(ctx.habits.begin(), ctx.habits.end(), [](const HabitHint& a, const HabitHint& b) {
    return a.hour != b.hour ? a.hour < b.hour : a.text < b.text;
  });

  ctx.current_node = input.current_node;
  ctx.passthrough_value = input.passthrough_value;
  ctx.failure_streak = input.failure_streak;
  ctx.time = time;
  return ctx;
}

}  // namespace tarvo_engine::intelligence
