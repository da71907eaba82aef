#pragma once
// The set-up step of the program, once the main loop, the door and the
// window exist: the page address recorded, the service connected to the
// page's events, its background tasks started, the start-up switches of the
// settings file applied ("minimize_on_start", "remember_proxy",
// "hotkeys_enabled", each only when JSON true), and the shell's own task
// started (deep-link delivery). Runs on the main loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <koru_common/time/clock.hpp>

#include "pendra_app/app.hpp"
#include "shell/tasks.hpp"

namespace pendra_app {

inline constexpr std::string_view kAppVersion = "0.2.0";
inline constexpr std::string_view kHotkeys[] = {"Ctrl+Shift+P", "Ctrl+Shift+T", "Ctrl+Shift+R"};

struct SetupTasks {
  std::shared_ptr<koru_common::time::TimeSource> time = koru_common::time::steady_time_source();
  // Builds the tray icon and its menu (none: no tray, as headless). A
  // failure ends the program: "Failed to setup app: " and the error.
  std::function<Done()> tray;
};

// `settings`: "app_settings.json" as a loose JSON value.
void setup_app(App& app, const nlohmann::json& settings, SetupTasks tasks);

// The address the window showed at set-up (written once), or none.
std::optional<std::string> builtin_ui_url();

}  // namespace pendra_app
