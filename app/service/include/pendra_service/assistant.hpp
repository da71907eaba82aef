#pragma once
// The rule-based assistant behind `pendra_assistant`: an answer at once, from
// the live figures, without a network call. Fixed trigger words in the
// question pick what the user asks for (the fastest node, a routing mode, TUN
// on or off, a host for the proxy rules, a question about speed, anything
// else); an action is only proposed, for the page to confirm.
//
//   json a = rule_answer("切换到最快的节点", facts);   // a["proposed"]["action"] == "switch_fastest"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tarvo_stability/stability_monitor.hpp>

namespace pendra_service {

// A node the question may name, with what the engine counted of it.
struct AssistantNode {
  std::string id;
  std::string name;
  std::uint64_t results = 0;  // connects and egress checks counted
  std::uint32_t consecutive_failures = 0;
  std::optional<float> success_rate;  // percent, once there are results
};

// What an answer is made of, copied by the service (each under its own lock).
struct AssistantFacts {
  std::optional<std::string> current_node;
  tarvo_stability::StabilityAssessment health;
  std::vector<std::uint32_t> probe_latencies;  // milliseconds, newest last
  // The first host of the connection history that went out directly though
  // it is not local; asked only when the question is about a site.
  std::function<std::optional<std::string>()> direct_leak;
  // Every node of the profiles; a question about a node that does not work
  // names it by its name or its id.
  std::vector<AssistantNode> nodes;
};

class Assistant {
 public:
  virtual ~Assistant() = default;
  // {"answer", "confidence", "details", "evidence", "metrics", "proposed"
  // (null or {"action", "arg", "label"}), "source"}. Never fails.
  virtual nlohmann::json answer(std::string_view question, const AssistantFacts& facts) const = 0;
};

// The first domain name or IPv4 address in the text, in its letter case: a
// run of ASCII letters, digits, dots and hyphens starting with a letter or
// digit, trailing dots and hyphens cut, that is a dotted quad or has a dot,
// a last label of 2 to 8 letters and a letter before that label.
std::optional<std::string> extract_host(std::string_view text);

// The answer to the question: the branch its trigger words pick, with the
// figures, the evidence behind them and the proposed action. A routing mode
// named in the question wins over the words of a node switch ("切换到全局模式"
// asks for the mode); a node named in a question about a failure gets what
// the engine counted of it and the switch to the fastest node.
nlohmann::json rule_answer(std::string_view question, const AssistantFacts& facts);

// The answer that proposes nothing: where the connection stands (node,
// latency, success rate), how much data stands behind it, and what to ask.
nlohmann::json general_answer(const AssistantFacts& facts);

// The assistant that answers with rule_answer.
std::shared_ptr<const Assistant> rule_assistant();

}  // namespace pendra_service
