#pragma once
// Where the user's data lives and where a proxy kernel can be found. Nothing
// here keeps state or reports an error: every call reads the environment and
// the file system again, and a failed step falls through to the next choice.
//
//   const auto data = tarvo_runtime::paths::app_data_dir();  // may not exist yet
//   if (auto dir = paths::locate_kernel_dir(paths::KernelKind::Xray))
//     run(*dir / paths::kernel_names(paths::KernelKind::Xray).front());

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace tarvo_runtime::paths {

// $APPDATA/Pendra when APPDATA is set (tests), else $XDG_CONFIG_HOME/Pendra or
// ~/.config/Pendra; the relative "Pendra" when none of them is usable. When
// the folder does not exist and "Tarvo" beside it does, the latter's contents
// are first copied over (the new folder is made owner-only); otherwise
// nothing is created.
std::filesystem::path app_data_dir();

// Copies the contents of `source` into `target` (created with its parents),
// folders recursively, files overwriting what is there. Every failure is
// skipped; a linked folder already being copied is not entered again.
void copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

enum class KernelKind : std::uint8_t { Xray, Koru };

// The executable names of a kind, in the order tried.
std::span<const std::string_view> kernel_names(KernelKind kind);

// `folder` holds a regular file with an execute bit (judged through links)
// under one of the kind's names.
bool kernel_executable_present(const std::filesystem::path& folder, KernelKind kind);

// The folder that holds the kind's executable, tried in order: the override
// variable (XRAY_BIN_DIR or KORU_BIN_DIR; empty counts as unset), the
// installed version named by "kernels/<kind>/current.txt" in the data folder,
// the program's own folder, then the folders beside it. The data folder is
// `data_dir` (a program started with a data folder of its own, where its
// update installs), else app_data_dir().
std::optional<std::filesystem::path> locate_kernel_dir(KernelKind kind);
std::optional<std::filesystem::path> locate_kernel_dir(KernelKind kind, const std::filesystem::path& data_dir);

}  // namespace tarvo_runtime::paths
