// A state file of the data folder as it may be found after a crash, a copy
// from elsewhere or an edit by hand: the settings record, its loose value,
// the user rules, the statistics state and the connection history.
//
// Invariants: the settings validation answers for any record read; a record
// read writes back to a text that reads as the same record. Its files live in
// a folder of the system's temporary folder named after the process.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include <pendra_service/app_settings.hpp>
#include <pendra_service/conn_history.hpp>
#include <pendra_service/stats_state.hpp>
#include <tarvo_profile/json_record.hpp>

#include <koru_fuzz/scratch_folder.hpp>

namespace {

namespace jr = tarvo_profile::json_record;

template <class T>
void round_trip(std::string_view text) {
  auto read = jr::read_text<T>(text);
  if (!read) return;
  auto written = jr::write(*read, jr::Layout::Compact);
  if (!written) return;  // a text that is not UTF-8 inside a free value
  auto again = jr::read_text<T>(*written);
  if (!again || !(*again == *read)) std::abort();
}

// The records kept behind their file readers go through a data folder of
// this process.
const std::filesystem::path& data_dir() { return koru_fuzz::scratch_folder(); }

template <class Read, class Save>
void file_round_trip(std::string_view file, std::string_view text, Read read, Save save) {
  std::ofstream(data_dir() / file, std::ios::binary | std::ios::trunc) << text;
  auto first = read(data_dir());
  if (!first) return;
  if (!save(data_dir(), *first)) std::abort();
  auto again = read(data_dir());
  if (!again || !(*again == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto settings = pendra_service::AppSettings::deserialize_text(text)) {
    (void)settings->validate();
    auto written = settings->serialize();
    if (written) {
      auto again = pendra_service::AppSettings::deserialize_text(*written);
      if (!again || !(*again == *settings)) std::abort();
    }
  }
  (void)jr::read_text<nlohmann::json>(text);
  round_trip<std::vector<std::vector<std::string>>>(text);
  file_round_trip(pendra_service::kConnHistoryFileName, text, pendra_service::read_conn_history,
                  pendra_service::save_conn_history);
  file_round_trip(pendra_service::kStatsFileName, text, pendra_service::read_stats_state,
                  pendra_service::save_stats_state);
  return 0;
}
