// Decision counts per (rule label, outcome class).
#include "koru_tunnel/match_stats.hpp"

namespace koru_tunnel {

std::size_t MatchStats::PairHash::operator()(const HitPair& p) const noexcept {
  const std::size_t a = std::hash<std::string_view>{}(p.first);
  const std::size_t b = std::hash<std::string_view>{}(p.second);
  return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

MatchStats::Shard& MatchStats::shard_of(const HitPair& p) const noexcept {
  return shards_[(PairHash{}(p) >> 32) % kShards];
}

void MatchStats::bump_pair(std::string_view label, std::string_view outcome) {
  const HitPair key{label, outcome};
  Shard& s = shard_of(key);
  std::lock_guard lock(s.mu);
  ++s.counts[key];
}

std::uint64_t MatchStats::count(std::string_view label, std::string_view outcome) const {
  const HitPair key{label, outcome};
  const Shard& s = shard_of(key);
  std::lock_guard lock(s.mu);
  const auto it = s.counts.find(key);
  return it == s.counts.end() ? 0 : it->second;
}

std::uint32_t MatchStats::last_hit_seconds(std::chrono::system_clock::time_point now) noexcept {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (secs <= 0) return 0;
  if (secs >= 4294967295ll) return 4294967295u;
  return std::uint32_t(secs);
}

void MatchStats::flush_pending(PendingHits& pending, RuleStats* stats) {
  std::vector<std::uint64_t> indexes = std::move(pending.indexes);
  pending.indexes.clear();
  if (stats != nullptr && !indexes.empty()) {
    const std::uint32_t now = last_hit_seconds(std::chrono::system_clock::now());
    for (const std::uint64_t i : indexes) {
      if (i >= stats->size()) continue;
      (*stats)[i].hits.fetch_add(1, std::memory_order_relaxed);
      (*stats)[i].last_hit.store(now, std::memory_order_relaxed);
    }
  }
  if (pending.pair) {
    const HitPair p = *pending.pair;
    pending.pair.reset();
    bump_pair(p.first, p.second);
  }
}

}  // namespace koru_tunnel
