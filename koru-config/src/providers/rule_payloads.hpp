#pragma once
// The rule-provider payload set: what the rule-provider prefetch obtained for
// each provider, read before any rule is built.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace koru_config::providers {

// What loading one rule provider's payload gave: its bytes, or none (the
// load failed or its download is still running).
struct PayloadOutcome {
  enum class Kind { File, Downloaded, Cached, Failed };
  PayloadOutcome() = default;
  PayloadOutcome(std::optional<std::string> payload)
      : bytes(std::move(payload)) {}  // NOLINT: implicit on purpose
  std::optional<std::string> bytes;
  Kind kind = Kind::File;
  std::optional<std::int64_t> modified;  // Cached: the cache file's time (Unix seconds)
  std::string failure;                   // Failed: why
  // Downloaded: set by the first pass that writes the bytes to the cache, so
  // a payload is written once however often the set is used.
  std::shared_ptr<std::atomic<bool>> cache_written = std::make_shared<std::atomic<bool>>(false);
};

// Provider name to outcome.
using RulePayloadSet = std::map<std::string, PayloadOutcome, std::less<>>;
using RulePayloadSetPtr = std::shared_ptr<const RulePayloadSet>;

}  // namespace koru_config::providers
