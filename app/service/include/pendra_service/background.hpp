#pragma once
// The times and the probe target of the rooms' background tasks: the egress
// watch (the egress room's), the periodic latency test (the selection
// room's), the system-proxy guard (the connection controller's) and the
// statistics (the statistics room's). The loops wait on `time`: the steady
// clock in the program, a clock the test advances in tests
// (koru_common::time::ManualTimeSource).
//
//   BackgroundSettings b;                       // the program's values
//   b.time = std::make_shared<koru_common::time::ManualTimeSource>();
//   b.check_host = "127.0.0.1"; b.check_port = web_port;

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/time/clock.hpp>

#include "pendra_service/conn_history.hpp"

namespace pendra_service {

struct BackgroundSettings {
  std::shared_ptr<koru_common::time::TimeSource> time = koru_common::time::steady_time_source();

  // The egress watch: a tick a minute (the first at once), each probe step
  // within 8 s, to the connectivity-check host. Empty: the settings' host
  // ("connectivity_check_host"); set, it stands in for it (TARVO_EGRESS_CHECK,
  // tests).
  std::chrono::milliseconds egress_interval{60'000};
  std::uint64_t egress_step_seconds = 8;
  std::string check_host;
  std::uint16_t check_port = 80;
  // At most one leak suggestion in this time.
  std::chrono::milliseconds leak_hint_every{3'600'000};

  // The system-proxy guard: a pass every 30 s, the first at once.
  std::chrono::milliseconds guard_interval{30'000};

  // The periodic latency test: a look every 30 s whether it is on and its
  // interval ("test_interval_minutes") has passed.
  std::chrono::milliseconds url_test_wake{30'000};

  // The statistics: "install" after 3 s, then a "heartbeat" every 5 minutes.
  std::chrono::milliseconds stats_first_delay{3'000};
  std::chrono::milliseconds stats_interval{300'000};
};

// The egress watch's latency record: appends `ms` to `kept` (oldest first,
// at most 12) and answers the baseline (the median of more than 5 values
// before it, the upper one of an even count) when `ms` is over 200 and more
// than twice that baseline.
std::optional<std::uint32_t> note_egress_latency(std::vector<std::uint32_t>& kept, std::uint32_t ms);

// The hosts of a leak suggestion: in history order, those that went out
// directly without being local (leak_hint.hpp), at most 10.
std::vector<std::string> direct_leak_hosts(const std::vector<ConnStat>& history);

// Runs `tick` at a fixed rate on `time`, the first at once; ticks missed
// while one ran long follow back to back. Never returns.
asio::awaitable<void> every(koru_common::time::TimeSource& time, std::chrono::milliseconds interval,
                            std::function<asio::awaitable<void>()> tick);

}  // namespace pendra_service
