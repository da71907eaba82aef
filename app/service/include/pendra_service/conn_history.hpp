#pragma once
// The per-host connection history in "conn_history.json": one compact JSON
// array of `ConnStat` objects in history order.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <koru_common/result.hpp>

#include "pendra_service/state_file.hpp"

namespace pendra_service {

inline constexpr std::string_view kConnHistoryFileName = "conn_history.json";

struct ConnStat {
  std::string host;  // the host name, or the address text when there is none
  std::string ip;
  std::string rule;
  std::string chain;
  std::uint64_t ups = 0;
  std::uint64_t downs = 0;
  std::uint32_t count = 0;  // connections seen under the key, each once
  std::uint64_t last_start = 0;  // Unix seconds
  bool active = false;
  friend bool operator==(const ConnStat&, const ConnStat&) = default;
};

// The compact array the file holds (and the connection listing answers).
koru_common::Result<std::string, std::string> write_conn_history(const std::vector<ConnStat>& history);

// The history of "conn_history.json" in `data_dir`: every entry with all nine
// keys (or the array of the nine values), else the whole file is Damaged.
koru_common::Result<std::vector<ConnStat>, StateFileError> read_conn_history(
    const std::filesystem::path& data_dir);

// Through the atomic writer; the error names the file and the reason.
koru_common::Result<void, std::string> save_conn_history(const std::filesystem::path& data_dir,
                                                         const std::vector<ConnStat>& history);

}  // namespace pendra_service
