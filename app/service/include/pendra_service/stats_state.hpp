#pragma once
// The statistics opt-in state in "stats.json", written indented by two spaces.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <koru_common/result.hpp>

#include "pendra_service/state_file.hpp"

namespace pendra_service {

inline constexpr std::string_view kStatsFileName = "stats.json";

struct StatsState {
  std::string install_id;
  bool enabled = false;
  std::string first_seen;                // RFC 3339, UTC
  std::optional<std::string> last_ping;  // none before the first ping
  std::uint64_t pings = 0;
  friend bool operator==(const StatsState&, const StatsState&) = default;
};

// The state of "stats.json" in `data_dir` (an object, or an array of the five
// values); Damaged carries the reader's message.
koru_common::Result<StatsState, StateFileError> read_stats_state(const std::filesystem::path& data_dir);

// Through the atomic writer; the error names the file and the reason.
koru_common::Result<void, std::string> save_stats_state(const std::filesystem::path& data_dir,
                                                        const StatsState& state);

}  // namespace pendra_service
