/*
 * Reads and writes the statistics record as a JSON file in the data folder, with one field table
 * for both directions.
 */
#include "pendra_service/stats_state.hpp"

#include <tarvo_profile/json_record.hpp>

#include "record_file.hpp"

namespace tarvo_profile::json_record {

// Each entry ties a JSON key to a member. A file that lacks a required key does not read, and
// startup then goes on with a fresh state and a new install_id. A field added later has to be
// optional, as last_ping is, for older files to keep reading.
template <>
struct Record<pendra_service::StatsState> {
  using S = pendra_service::StatsState;
  static constexpr std::string_view expecting = "struct StatsState";
  static constexpr bool unique_keys = true;
  static constexpr auto fields =
      std::make_tuple(required("install_id", &S::install_id), required("enabled", &S::enabled),
                      required("first_seen", &S::first_seen), optional("last_ping", &S::last_ping),
                      required("pings", &S::pings));
};

}  // namespace tarvo_profile::json_record

namespace pendra_service {

namespace jr = tarvo_profile::json_record;
using koru_common::fail;

koru_common::Result<StatsState, StateFileError> read_stats_state(const std::filesystem::path& data_dir) {
  return detail::read_record_file<StatsState>(data_dir / kStatsFileName);
}

koru_common::Result<void, std::string> save_stats_state(const std::filesystem::path& data_dir,
                                                        const StatsState& state) {
  auto text = jr::write(state);
  // A record that cannot be turned into JSON is reported here, before the file is touched.
  if (!text) return fail(std::move(text.error().message));
  return detail::save_state_file(data_dir / kStatsFileName, *text);
}

}  // namespace pendra_service
