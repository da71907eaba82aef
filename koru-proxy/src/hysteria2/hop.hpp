#pragma once
// Port hopping: the server's port set ("ports"), the interval between hops
// ("hop-interval"), the current destination port of one connection, and the
// mapping of replies from any port of the set back to the server address.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include <koru_common/result.hpp>
#include <koru_common/time/clock.hpp>

#include "hysteria2/error.hpp"

namespace koru_proxy::hysteria2 {

inline constexpr std::uint64_t kMaxHopInterval = 315360000;  // ten years, in seconds

struct HopState {
  using TimePoint = koru_common::time::Clock::time_point;

  bool any_port = false;
  std::vector<std::uint16_t> ports;  // sorted, distinct; empty with any_port
  std::chrono::seconds min_interval{30};
  std::chrono::seconds max_interval{30};
  TimePoint next_hop{};
  asio::ip::udp::endpoint server;
  std::uint16_t current_port = 0;

  // A new current port from the set and a new next hop time after `now`.
  void hop(TimePoint now);
  // Where the next packet goes at `now`: the server with the current port,
  // after a hop when its time has come.
  asio::ip::udp::endpoint destination(TimePoint now);
  // A reply from the server's address and a port of the set counts as
  // coming from `server`; any other source stays as it is.
  asio::ip::udp::endpoint map_source(const asio::ip::udp::endpoint& source) const;
};

// One port, 1 to 65535: "invalid hop port '<text>': <reason>" or
// "hop port must be non-zero".
koru_common::Result<std::uint16_t, Hysteria2Error> parse_hop_port(std::string_view text);

// The hopping state for a "ports" text ("443", "20000-20002, 20010", "all",
// "*"; blank: none) and the configured interval seconds (0: not set), after
// its first hop at `now`. Errors are Config.
koru_common::Result<std::optional<HopState>, Hysteria2Error> parse_hop_ports(const asio::ip::udp::endpoint& server,
                                                                            std::string_view text,
                                                                            std::uint64_t min_seconds,
                                                                            std::uint64_t max_seconds,
                                                                            HopState::TimePoint now);

}  // namespace koru_proxy::hysteria2
