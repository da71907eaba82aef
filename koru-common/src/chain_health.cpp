#include "koru_common/chain_health.hpp"

#include <algorithm>
#include <mutex>

namespace koru_common::chain_health {

namespace {

bool is_down(const MemberHealth& m, Instant now) noexcept { return m.down_until && now < *m.down_until; }

std::uint8_t saturating_inc(std::uint8_t v) noexcept {
  return v == 255 ? v : static_cast<std::uint8_t>(v + 1);
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::size_t mix(std::size_t seed, std::size_t v) noexcept {
  return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

std::size_t ChainTargetKeyHash::operator()(const ChainTargetKey& key) const noexcept {
  if (const auto* h = std::get_if<HostTarget>(&key))
    return mix(mix(1, std::hash<std::string>{}(h->host)), h->port);
  const auto& s = std::get<SocketTarget>(key);
  std::size_t seed = 2;
  if (s.address.is_v4()) {
    seed = mix(seed, s.address.to_v4().to_uint());
  } else {
    const auto v6 = s.address.to_v6();
    const auto bytes = v6.to_bytes();
    seed = mix(seed, std::hash<std::string_view>{}(
                         std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    seed = mix(seed, v6.scope_id());
  }
  return mix(mix(seed, s.port), s.flowinfo);
}

std::chrono::seconds backoff_for_level(std::uint8_t level) noexcept {
  const unsigned shift = std::min<unsigned>(level, 8);
  return std::chrono::seconds(std::min<std::int64_t>(300LL << shift, 21600));
}

Instant saturating_add(Instant at, Duration d) noexcept {
  if (d <= Duration::zero()) return at;
  const Duration room = Instant::max() - at;
  if (d >= room) return Instant::max();
  return at + d;
}

ChainHealth::ChainHealth(bool track_switches, std::shared_ptr<time::TimeSource> time)
    : track_switches_(track_switches), time_(time ? std::move(time) : time::steady_time_source()) {}

ChainTargetHealth& ChainHealth::group_entry(const ChainTargetKey& target, Instant now) {
  auto it = targets_.find(target);
  if (it != targets_.end()) {
    it->second.last_touched = now;
    return it->second;
  }
  if (targets_.size() >= kMaxTargets) {
    auto oldest = targets_.begin();
    for (auto i = targets_.begin(); i != targets_.end(); ++i)
      if (i->second.last_touched < oldest->second.last_touched) oldest = i;
    targets_.erase(oldest);
  }
  ChainTargetHealth fresh;
  fresh.last_touched = now;
  return targets_.emplace(target, std::move(fresh)).first->second;
}

bool ChainHealth::is_member_down(const ChainTargetKey& target, std::string_view member) const {
  const Instant now = time_->now();
  std::shared_lock lock(mu_);
  auto it = targets_.find(target);
  if (it == targets_.end()) return false;
  auto m = it->second.members.find(std::string(member));
  return m != it->second.members.end() && is_down(m->second, now);
}

void ChainHealth::register_group(const ChainTargetKey& target, std::string_view member) {
  {
    std::shared_lock lock(mu_);
    auto it = targets_.find(target);
    if (it != targets_.end() && contains(it->second.recent_members, member)) return;
  }
  const Instant now = time_->now();
  std::unique_lock lock(mu_);
  ChainTargetHealth& entry = group_entry(target, now);
  if (contains(entry.recent_members, member)) return;
  if (entry.recent_members.size() >= kMaxRecentMembers)
    entry.recent_members.erase(entry.recent_members.begin());
  entry.recent_members.emplace_back(member);
}

bool ChainHealth::record_result(const ChainTargetKey& target, std::string_view member) {
  const Instant now = time_->now();
  std::unique_lock lock(mu_);
  ChainTargetHealth& entry = group_entry(target, now);
  if (entry.failed_members.size() <= kFailedMembersLimit && !contains(entry.failed_members, member))
    entry.failed_members.emplace_back(member);
  return entry.failed_members.size() > kFailedMembersLimit;
}

std::optional<Duration> ChainHealth::mark_down(const ChainTargetKey& target, std::string_view member,
                                               std::optional<Duration> duration, std::string_view reason) {
  const Instant now = time_->now();
  std::unique_lock lock(mu_);
  ChainTargetHealth& entry = group_entry(target, now);
  MemberHealth& m = entry.members[std::string(member)];
  m.reason = std::string(reason);
  const bool down = is_down(m, now);
  if (!duration) {
    if (down) return std::nullopt;
    const std::uint8_t previous_pending = m.pending;
    m.pending = saturating_inc(m.pending);
    if (m.level == 0 && previous_pending == 0) return std::nullopt;  // first failure: only counted
    const Duration applied = backoff_for_level(m.level);
    m.down_until = saturating_add(now, applied);
    m.level = saturating_inc(m.level);
    m.pending = 0;
    return applied;
  }
  if (down) {
    m.down_until = std::max(*m.down_until, saturating_add(now, *duration));
    return std::nullopt;
  }
  const Duration applied = std::max<Duration>(*duration, backoff_for_level(m.level));
  m.down_until = saturating_add(now, applied);
  m.level = saturating_inc(m.level);
  m.pending = 0;
  return applied;
}

std::optional<SwitchReport> ChainHealth::record_switch(const ChainTargetKey& target, std::string_view member,
                                                       SwitchMode mode, Instant now) {
  const std::string name(member);
  {
    // Nothing to do: skip the write lock.
    std::shared_lock lock(mu_);
    auto it = targets_.find(target);
    if (it == targets_.end()) {
      if (!track_switches_) return std::nullopt;
    } else {
      const ChainTargetHealth& e = it->second;
      const bool clean = e.failed_members.empty() && !e.members.contains(name);
      if (clean && (!track_switches_ || e.current_member == name)) return std::nullopt;
    }
  }
  std::unique_lock lock(mu_);
  if (!track_switches_) {
    auto it = targets_.find(target);
    if (it != targets_.end()) {
      it->second.members.erase(name);
      it->second.failed_members.clear();
    }
    return std::nullopt;
  }
  ChainTargetHealth& entry = group_entry(target, now);
  entry.members.erase(name);
  entry.failed_members.clear();
  if (entry.current_member == name) return std::nullopt;

  const MemberHealth* previous_health = nullptr;
  if (entry.current_member) {
    auto p = entry.members.find(*entry.current_member);
    if (p != entry.members.end()) previous_health = &p->second;
  }
  const bool previous_down = previous_health != nullptr && is_down(*previous_health, now);
  // With no current member there is nothing to stay on: the switch is taken.
  if (mode == SwitchMode::OnlyWhenCurrentDown && entry.current_member && !previous_down) return std::nullopt;

  std::optional<std::string> previous = std::move(entry.current_member);
  entry.current_member = name;
  if (!previous) return std::nullopt;

  SwitchReport report;
  report.previous = std::move(*previous);
  if (!entry.recent_members.empty()) report.newest_recent = entry.recent_members.back();
  if (previous_down)
    report.reason = previous_health->reason;
  else if (mode == SwitchMode::ReasonDefaultsToDown)
    report.reason = "down";
  return report;
}

std::vector<DownMember> ChainHealth::down_members(const ChainTargetKey& target) const {
  const Instant now = time_->now();
  std::vector<DownMember> out;
  std::shared_lock lock(mu_);
  auto it = targets_.find(target);
  if (it == targets_.end()) return out;
  for (const auto& [name, m] : it->second.members)
    if (is_down(m, now)) out.push_back({name, *m.down_until - now});
  return out;
}

std::optional<std::string> ChainHealth::current_member(const ChainTargetKey& target) const {
  std::shared_lock lock(mu_);
  auto it = targets_.find(target);
  if (it == targets_.end()) return std::nullopt;
  return it->second.current_member;
}

std::size_t ChainHealth::target_count() const {
  std::shared_lock lock(mu_);
  return targets_.size();
}

}  // namespace koru_common::chain_health
