#pragma once
// A folder of the fuzz process's own, for targets whose code reads and writes
// files: made on first use, removed when the process exits.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace koru_fuzz {

inline const std::filesystem::path& scratch_folder() {
  // Never destroyed, so that the clean-up at exit still finds it.
  static const auto* dir = [] {
    std::string name = (std::filesystem::temp_directory_path() / "koru-fuzz-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) std::abort();
    auto* made = new std::filesystem::path(name);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_folder(), ec);
    });
    return made;
  }();
  return *dir;
}

}  // namespace koru_fuzz
