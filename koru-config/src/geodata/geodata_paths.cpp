/*
 * Keeps the data-directory override behind one mutex and picks a file by listing its folder, so a
 * name stored in another letter case is found on a case-sensitive file system too.
 */
#include "geodata/geodata_paths.hpp"

#include <mutex>
#include <string>
#include <system_error>

#include <koru_common/data_folder.hpp>
#include <koru_common/unicode_text.hpp>

namespace koru_config::geodata_paths {
namespace {

std::mutex g_mu;
std::optional<std::filesystem::path> g_override;

using koru_common::unicode_text::iequals_ascii;

}  // namespace

std::optional<std::filesystem::path> home_dir_override() {
  std::lock_guard lock(g_mu);
  return g_override;
}

void set_home_dir_override(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(g_mu);
  g_override = std::move(folder);
}

std::filesystem::path data_dir() {
  // One locked call gives both the test and the value, so the override cannot be cleared between
  // them.
  if (auto dir = home_dir_override()) return *dir;
  return koru_common::data_folder::config_dir();
}

std::filesystem::path resolve_data_file(const std::filesystem::path& folder,
                                        const std::vector<std::string_view>& candidates) {
  if (candidates.empty()) return folder;
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // An error midway through the listing also discards the names read so far.
  if (!ec) {
    for (std::string_view candidate : candidates) {
      // Candidate order outranks exact case: for {"a.dat", "b.dat"}, an entry "A.DAT" wins over an
      // entry "b.dat".
      for (const auto& name : names)
        if (name == candidate) return folder / name;
      for (const auto& name : names)
        if (iequals_ascii(name, candidate)) return folder / name;
    }
  }
  return folder / std::string(candidates.front());
}

}  // namespace koru_config::geodata_paths
