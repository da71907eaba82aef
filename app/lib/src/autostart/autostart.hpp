#pragma once
// Start with the desktop session: the per-user XDG autostart entry
// "autostart/pendra.desktop" under $XDG_CONFIG_HOME (else ~/.config), which
// starts the program by its full path.
//
//   if (auto set = autostart::set(true); !set) page(set.error());
//   bool on = autostart::is_enabled();

#include <filesystem>
#include <optional>
#include <string>

#include <koru_common/result.hpp>

namespace pendra_app::autostart {

// The entry's path; none when neither XDG_CONFIG_HOME nor HOME is set.
std::optional<std::filesystem::path> entry_path();

// True when the entry exists and is not empty.
bool is_enabled();

// With true, writes the entry starting the running program; with false,
// removes it (a missing entry counts as removed). Errors: "无法定位程序路径: {}",
// "打开启动项注册表失败 (code {})" (the folder cannot be made),
// "写入启动项失败 (code {})" (the entry cannot be written or removed).
koru_common::Result<void, std::string> set(bool enabled);

}  // namespace pendra_app::autostart
