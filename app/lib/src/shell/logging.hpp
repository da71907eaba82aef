#pragma once
// The program's log: "log_level" and "log_to_file" from the settings file,
// the file "logs/tarvo-runtime.log" in the data folder (moved to
// "tarvo-runtime.log.1" at start once it is larger than 8 MiB) or standard
// output, in the plain line form. The folder and its files are the owner's
// alone.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <koru_common/log_output.hpp>

namespace pendra_app {

inline constexpr std::uintmax_t kLogRotateAbove = 8ull * 1024 * 1024;
inline constexpr std::string_view kLogFileName = "tarvo-runtime.log";

struct LogSettings {
  std::string level = "info";  // the filter text
  bool to_file = true;
};

// From the settings file as a loose JSON value: a key that is missing or of
// another JSON type keeps its default.
LogSettings read_log_settings(const nlohmann::json& settings);

// The filter of a "log_level" text; "warn" when any directive does not parse.
koru_common::log::Filter log_filter_from(std::string_view text);

// Creates `folder` with its parents and gives it to its owner alone (0700),
// an existing one too: the data folder and the logs hold what the user
// visits. Errors are ignored.
void make_private_folder(const std::filesystem::path& folder);

// Creates the logs folder (0700) and moves a current file larger than
// `above` bytes to ".1" (0600), replacing an older one; every error is
// ignored.
void rotate_log(const std::filesystem::path& logs_dir, std::uintmax_t above = kLogRotateAbove);

// The filter, the rotation, and the file (or standard output when the file
// is off or cannot be opened).
void install_logging(const std::filesystem::path& data_dir, const LogSettings& settings);

}  // namespace pendra_app
