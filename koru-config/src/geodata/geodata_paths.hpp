#pragma once
// Where geodata files are looked up: the process-wide data-directory
// override (else the core's configuration folder), and the file of a folder
// that matches one of the candidate names.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace koru_config::geodata_paths {

std::optional<std::filesystem::path> home_dir_override();
void set_home_dir_override(std::optional<std::filesystem::path> folder);
// home_dir_override() when set, else koru_common::data_folder::config_dir().
std::filesystem::path data_dir();

// The first candidate, in order, that an entry of the folder equals exactly
// or, failing that, equals with ASCII letters compared without case: the
// folder joined with that entry's name. Otherwise (also when the folder
// cannot be listed) the folder joined with the first candidate.
std::filesystem::path resolve_data_file(const std::filesystem::path& folder,
                                        const std::vector<std::string_view>& candidates);

}  // namespace koru_config::geodata_paths
