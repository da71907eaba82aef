#pragma once
// Zips made at test time by Debian's python3 (zipfile, see make_zip.py).

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace pendra_service_test {

// Writes the archive of `entries` (make_zip.py's list) to `out`; false when
// python3 failed.
inline bool make_zip(const std::filesystem::path& out, const nlohmann::json& entries) {
  const auto spec = out.string() + ".spec.json";
  spill(spec, entries.dump());
  const std::string command = "/usr/bin/python3 '" PENDRA_MAKE_ZIP "' '" + spec + "' '" + out.string() + "'";
  return std::system(command.c_str()) == 0;
}

}  // namespace pendra_service_test
