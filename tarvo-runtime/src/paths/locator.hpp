#pragma once
// The kernel search with its places given, so that it can run on any tree.

#include <filesystem>
#include <optional>
#include <string>

#include "tarvo_runtime/paths.hpp"

namespace tarvo_runtime::paths {

struct KernelPlaces {
  std::optional<std::string> override_dir;         // the override variable's value
  std::filesystem::path data_dir;                  // app_data_dir()
  std::optional<std::filesystem::path> program_dir;  // the running program's folder
  bool development = false;                        // also the source tree's folders
};

// The places of this process: the environment, /proc/self/exe, the data
// folder (app_data_dir() unless given) and whether this is a development
// build.
KernelPlaces host_kernel_places(KernelKind kind, std::optional<std::filesystem::path> data_dir = std::nullopt);

std::optional<std::filesystem::path> locate_kernel_dir_in(KernelKind kind, const KernelPlaces& places);

}  // namespace tarvo_runtime::paths
