#pragma once
// The SHA-256 baseline of the Xray executable, kept in "integrity.json" in
// the data folder. Called by the Xray room's `check_integrity` (the
// status command and the start-up check on the blocking pool), by the rebase
// command, and by the Xray core update after an install. Integrity never
// blocks Xray: the answers only inform the page.
//
//   const integrity::Target target{.xray_dir = paths::locate_kernel_dir(KernelKind::Xray),
//                                  .stats_path = svc.stats_path()};
//   nlohmann::json answer = integrity::status(target);

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>
#include <tarvo_profile/rfc3339.hpp>

namespace pendra_service {

// The lower-case hexadecimal SHA-256 of the whole file, or
// "读取文件失败: " followed by the system's error text.
koru_common::Result<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

namespace integrity {

struct Target {
  std::optional<std::filesystem::path> xray_dir;  // the located Xray folder, if any
  std::filesystem::path stats_path;               // "stats.json": its folder holds the baseline
};

// The parent folder of the statistics file joined with "integrity.json".
std::filesystem::path baseline_path(const std::filesystem::path& stats_path);

// The check: "missing", "error", "ok", "modified" (logged as a warning) or
// "first_run" (the baseline just recorded). Keys sorted: "checked_at",
// "detail", "expected", "sha256", "status". Never fails.
nlohmann::json status(const Target& target,
                      tarvo_profile::rfc3339::Timestamp now = tarvo_profile::rfc3339::Timestamp::now());

// Records the executable's present hash as the baseline: "missing", "error"
// (baseline untouched) or "ok" with "rebased": true.
nlohmann::json rebase(const Target& target,
                      tarvo_profile::rfc3339::Timestamp now = tarvo_profile::rfc3339::Timestamp::now());

}  // namespace integrity
}  // namespace pendra_service
