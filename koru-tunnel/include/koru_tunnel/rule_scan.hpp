#pragma once
// Evaluation of a compiled RuleProgram against one connection: the first rule
// that decides it, or a stop that asks the router for the destination IP or
// the owning process first.
//
// The domain index (programs of more than 64 entries) turns the domain rules
// into one trie lookup: the smallest matching rule index V is the candidate;
// only entries before V are walked one by one, then the candidate is judged,
// then the rest of the list.

#include <cstdint>
#include <string_view>
#include <variant>

#include <koru_common/metadata.hpp>

#include "koru_tunnel/rule_program.hpp"

namespace koru_tunnel::rule_ir {

// What the tunnel says of a matched rule's target.
enum class Verdict : std::uint8_t {
  Accept = 0,
  Skip = 1,        // slide to a later rule: a UDP flow on a target without UDP (warned after the scan)
  FailClosed = 2,  // end with this match although the target cannot carry it
  Pass = 3,        // go on with the next rule
  Rematch = 4,     // accept; the hooks hold a rematch verdict
};

class RouteHooks {
 public:
  virtual ~RouteHooks() = default;
  virtual Verdict target_verdict(std::string_view target) = 0;
  // The target filter of SUB-RULE evaluation: true passes the target over.
  virtual bool is_pass_rule_target(std::string_view target) = 0;
  virtual bool is_enabled(std::uint32_t rule_index) = 0;
};

// Accepts every target, passes none over, every rule enabled.
class AcceptAllHooks final : public RouteHooks {
 public:
  Verdict target_verdict(std::string_view) override { return Verdict::Accept; }
  bool is_pass_rule_target(std::string_view) override { return false; }
  bool is_enabled(std::uint32_t) override { return true; }
};

struct ScanMatch {
  std::string_view target;   // lives as long as the program or the rule list
  std::string_view payload;  // the source rule's payload
  std::uint32_t rule_index = 0;
  RuleType rule_type = RuleType::Match;
};
struct ScanNeeds {
  std::uint32_t rule_index = 0;
  bool ip = false;
  bool process = false;
};
struct ScanNoMatch {};
using ScanOutcome = std::variant<ScanMatch, ScanNeeds, ScanNoMatch>;

// `rules` is the list the program was compiled from.
ScanOutcome scan_program(const RuleProgram& program, const RuleList& rules, const koru_common::Metadata& m,
                         RouteHooks& hooks, bool may_resolve_ip, bool may_find_process);

// Whether one node matches (kinds 0 to 25; 26 and 27 answer false).
bool eval_node(const RuleNode& node, const koru_common::Metadata& m);

}  // namespace koru_tunnel::rule_ir
