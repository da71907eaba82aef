#pragma once
// Per-target health of the members of a proxy group used as a dialer proxy.
//
// When a node dials its server through a group member and that chained dial
// fails, the group records it here against the target (the server). A member
// that keeps failing for a target is skipped for that target for a back-off
// that doubles with each mark (300 s up to 6 h); when several different
// members fail for one target, the target server is the likelier fault and the
// failures are not held against the members. The table keeps at most 64
// targets and forgets the least recently touched one first.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include "koru_common/time/clock.hpp"

namespace koru_common::chain_health {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// A chain target named by host and port.
struct HostTarget {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const HostTarget&, const HostTarget&) = default;
};

// A chain target given as a socket address. The IPv6 scope travels inside the
// address; the flow information is kept beside it.
struct SocketTarget {
  asio::ip::address address;
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;
  friend bool operator==(const SocketTarget&, const SocketTarget&) = default;
};

using ChainTargetKey = std::variant<HostTarget, SocketTarget>;

struct ChainTargetKeyHash {
  std::size_t operator()(const ChainTargetKey& key) const noexcept;
};

struct MemberHealth {
  std::optional<Instant> down_until;
  std::optional<std::string> reason;
  std::uint8_t level = 0;    // how often it was marked down (saturating)
  std::uint8_t pending = 0;  // failures since the last mark (saturating)
};

struct ChainTargetHealth {
  std::vector<std::string> recent_members;  // at most 4, oldest first
  std::vector<std::string> failed_members;  // at most 4 distinct, since the last switch
  Instant last_touched{};
  std::optional<std::string> current_member;
  std::unordered_map<std::string, MemberHealth> members;
};

// How record_switch treats a switch.
enum class SwitchMode : std::uint8_t {
  Plain = 0,
  // Switch only when the current member is down.
  OnlyWhenCurrentDown = 1,
  // Report "down" as the reason when the previous member has none.
  ReasonDefaultsToDown = 2,
};

struct SwitchReport {
  std::string previous;
  std::optional<std::string> newest_recent;
  std::optional<std::string> reason;
  friend bool operator==(const SwitchReport&, const SwitchReport&) = default;
};

struct DownMember {
  std::string name;
  Duration remaining;
  friend bool operator==(const DownMember&, const DownMember&) = default;
};

inline constexpr std::size_t kMaxTargets = 64;
inline constexpr std::size_t kMaxRecentMembers = 4;
inline constexpr std::size_t kFailedMembersLimit = 3;  // a fourth distinct failure blames the target

// The back-off of a member marked at `level`: 300 s doubling per level, capped
// at 6 hours (300, 600, ..., 19 200, then 21 600).
std::chrono::seconds backoff_for_level(std::uint8_t level) noexcept;

// `at + d`, clamped to the clock's range instead of overflowing.
Instant saturating_add(Instant at, Duration d) noexcept;

class ChainHealth {
 public:
  // `track_switches` enables the current-member bookkeeping of record_switch.
  // `time` is the clock (the steady clock when null; tests pass their own).
  explicit ChainHealth(bool track_switches, std::shared_ptr<time::TimeSource> time = nullptr);

  bool is_member_down(const ChainTargetKey& target, std::string_view member) const;
  void register_group(const ChainTargetKey& target, std::string_view member);
  // Records a failure of `member` for `target`; true when too many different
  // members have failed (the target is the likelier fault).
  bool record_result(const ChainTargetKey& target, std::string_view member);
  // Marks `member` down for `target`. Without a duration a first failure is
  // only counted; later ones apply the level's back-off. A duration applies at
  // least itself. Returns the back-off applied, none when nothing new was
  // marked. Durations too large for the clock saturate.
  std::optional<Duration> mark_down(const ChainTargetKey& target, std::string_view member,
                                    std::optional<Duration> duration, std::string_view reason);
  std::optional<SwitchReport> record_switch(const ChainTargetKey& target, std::string_view member,
                                            SwitchMode mode, Instant now);
  std::vector<DownMember> down_members(const ChainTargetKey& target) const;
  std::optional<std::string> current_member(const ChainTargetKey& target) const;

  std::size_t target_count() const;
  Instant now() const { return time_->now(); }

 private:
  ChainTargetHealth& group_entry(const ChainTargetKey& target, Instant now);

  bool track_switches_;
  std::shared_ptr<time::TimeSource> time_;
  mutable std::shared_mutex mu_;
  std::unordered_map<ChainTargetKey, ChainTargetHealth, ChainTargetKeyHash> targets_;
};

}  // namespace koru_common::chain_health
