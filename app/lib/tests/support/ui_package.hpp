#pragma once
// Installed UI packages as the tests lay them out: a version folder with its
// files and the "manifest.json" that lists them with their SHA-256 digests.

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>
#include <tarvo_subscription/update.hpp>

#include "support/files.hpp"

namespace pendra_app_test {

// The manifest document of `version` listing `files` (path to content).
inline nlohmann::ordered_json ui_manifest(const std::string& version, const std::map<std::string, std::string>& files) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [path, content] : files)
    list.push_back({{"path", path}, {"sha256", tarvo_subscription::sha256_hex(std::string_view(content))},
                    {"size", content.size()}});
  return {{"version", version}, {"files", list}};
}

// ui/<version>/ with `files` and their manifest; the folder.
inline std::filesystem::path put_ui_package(const std::filesystem::path& ui, const std::string& version,
                                            const std::map<std::string, std::string>& files) {
  const auto folder = ui / version;
  for (const auto& [path, content] : files) {
    std::filesystem::create_directories((folder / path).parent_path());
    tarvo_profile_test::spill(folder / path, content);
  }
  tarvo_profile_test::spill(folder / "manifest.json", ui_manifest(version, files).dump());
  return folder;
}

}  // namespace pendra_app_test
