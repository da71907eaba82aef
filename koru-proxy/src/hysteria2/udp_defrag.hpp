#pragma once
// Reassembly of fragmented Hysteria2 UDP packets, per session: fragments
// are kept by packet id until all of one packet have come, for at most ten
// seconds. A session holds at most 64 incomplete packets and 1 MiB of
// fragment payload; beyond that the oldest incomplete packet is given up
// (a counted drop), so a flood of fragments that never complete costs a
// bounded amount of memory.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <koru_common/result.hpp>
#include <koru_common/time/clock.hpp>

#include "hysteria2/udp_message.hpp"

namespace koru_proxy::hysteria2 {

inline constexpr std::chrono::seconds kFragmentSetLifetime{10};
inline constexpr std::size_t kMaxFragmentSets = 64;
inline constexpr std::size_t kMaxFragmentBytes = 1024 * 1024;

class UdpDefragger {
 public:
  using TimePoint = koru_common::time::Clock::time_point;

  // A whole datagram (fragment 0 of 1), nothing yet (stored, or dropped and
  // counted in `drops`), or a broken fragment set ("incomplete UDP
  // fragments", "empty UDP fragment set", "reassembled UDP payload is too
  // large") that the caller counts.
  koru_common::Result<std::optional<UdpMessage>, std::string_view> feed(UdpMessage message,
                                                                        std::atomic<std::uint64_t>& drops,
                                                                        TimePoint now);

  std::size_t pending_sets() const noexcept { return sets_.size(); }
  std::size_t pending_bytes() const noexcept { return bytes_; }

 private:
  struct FragmentSet {
    std::vector<std::optional<UdpMessage>> slots;
    std::size_t received = 0;
    std::size_t bytes = 0;
    TimePoint created;
    std::uint64_t order = 0;  // tells apart sets created at the same moment
  };
  void erase(std::unordered_map<std::uint16_t, FragmentSet>::iterator it);
  // Gives up the oldest sets while over the bounds; false when `keep` itself went.
  bool trim(std::uint16_t keep, std::atomic<std::uint64_t>& drops);

  std::unordered_map<std::uint16_t, FragmentSet> sets_;
  std::size_t bytes_ = 0;
  std::uint64_t next_order_ = 0;
};

}  // namespace koru_proxy::hysteria2
