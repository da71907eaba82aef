#pragma once
// The rule-based assistant behind `pendra_assistant`: an answer at once, from
// the live figures, without a network call. The intelligence subsystem
// provides the assistant that recognises what the user asks for and proposes
// an action; until then the service answers with the current state alone
// (general_assistant).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tarvo_stability/stability_monitor.hpp>

namespace pendra_service {

// What an answer is made of, copied by the service (each under its own lock).
struct AssistantFacts {
  std::optional<std::string> current_node;
  tarvo_stability::StabilityAssessment health;
  std::vector<std::uint32_t> probe_latencies;  // milliseconds, newest last
};

class Assistant {
 public:
  virtual ~Assistant() = default;
  // {"answer", "confidence", "details", "evidence", "insufficient_data",
  // "metrics", "proposed" (null or {"action", "arg", "label"}), "source"}.
  // Never fails.
  virtual nlohmann::json answer(std::string_view question, const AssistantFacts& facts) const = 0;
};

// The answer that proposes nothing: where the connection stands (node,
// latency, success rate), how much data stands behind it, and what to ask.
nlohmann::json general_answer(const AssistantFacts& facts);

// The assistant that always gives general_answer.
std::shared_ptr<const Assistant> general_assistant();

}  // namespace pendra_service
