#pragma once
// The folder in which the core keeps its own files (rule-set and provider
// caches, the fake-IP snapshot, saved selections, geodata).

#include <filesystem>

namespace koru_common::data_folder {

// $XDG_CONFIG_HOME/koru, else $HOME/.config/koru, else ./koru. Reads the
// environment on every call and creates nothing.
std::filesystem::path config_dir();

}  // namespace koru_common::data_folder
