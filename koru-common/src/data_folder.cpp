#include "koru_common/data_folder.hpp"

#include <cstdlib>

namespace koru_common::data_folder {

std::filesystem::path config_dir() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME")) {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = ".";
  }
  return base / "koru";
}

}  // namespace koru_common::data_folder
