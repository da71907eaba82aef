#pragma once
// The rule-provider payload set: what the rule-provider prefetch obtained for
// each provider, read before any rule is built.

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace koru_config::providers {

// What loading one rule provider's payload gave: its bytes, or none (the
// load failed or its download is still running).
struct PayloadOutcome {
  std::optional<std::string> bytes;
};

// Provider name to outcome.
using RulePayloadSet = std::map<std::string, PayloadOutcome, std::less<>>;
using RulePayloadSetPtr = std::shared_ptr<const RulePayloadSet>;

}  // namespace koru_config::providers
