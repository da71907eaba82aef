#pragma once
// Decision counts per (rule label, outcome class) and the hits a routing has
// found but not yet counted.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "koru_tunnel/rule_stats.hpp"

namespace koru_tunnel {

// Rule labels and outcome classes are constant texts (rule keywords,
// "Final", "ListenerProxy"; "DIRECT", "REJECT", "PROXY").
using HitPair = std::pair<std::string_view, std::string_view>;

struct PendingHits {
  std::vector<std::uint64_t> indexes;  // main-list rule indexes not yet counted
  std::optional<HitPair> pair;
};

class MatchStats {
 public:
  void bump_pair(std::string_view label, std::string_view outcome);
  // 0 for a pair never counted.
  std::uint64_t count(std::string_view label, std::string_view outcome) const;

  // Counts the pending indexes into `stats` (hit count + 1, last-hit now;
  // indexes past the end skipped), then the pending pair; empties `pending`.
  void flush_pending(PendingHits& pending, RuleStats* stats);

  // Whole seconds since 1970 for a last-hit time: 0 before 1970,
  // 4294967295 when it does not fit.
  static std::uint32_t last_hit_seconds(std::chrono::system_clock::time_point now) noexcept;

 private:
  struct PairHash {
    std::size_t operator()(const HitPair& p) const noexcept;
  };
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<HitPair, std::uint64_t, PairHash> counts;
  };
  Shard& shard_of(const HitPair& p) const noexcept;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace koru_tunnel
