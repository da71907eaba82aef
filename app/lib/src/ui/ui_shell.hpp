#pragma once
// What the shell does with the UI packages: the start step of the set-up,
// the window's move to the disk package (at start, at the first saved
// preferences, after the first update check of a run), the 25-second boot
// confirmation with its rollback, the page's confirmation, and the update
// task (10 s after start, then every 6 hours). Window calls run on the main
// loop; the waits take the time of the loader's TimeSource.

#include <chrono>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace pendra_app {
struct App;
}

namespace pendra_app::ui_loader {

inline constexpr std::chrono::seconds kBootConfirmLimit{25};
inline constexpr std::chrono::seconds kFirstCheckAfter{10};
inline constexpr std::chrono::seconds kCheckEvery{21600};

// Loads "/pendra/index.html" of the page's origin in the window, with "?v="
// and the current version and "#prefs=" and the preferences in standard
// Base64 when there are any. Main loop.
void switch_to_disk_ui(App& app, const std::optional<nlohmann::json>& prefs);

// "pending.json" written, then the watchdog started on the task runtime.
void arm_boot_confirmation(App& app, const std::string& version, const std::optional<std::string>& previous);

// 25 s after arming: unless the page confirmed, back to `previous` (or the
// built-in page), in the files and in the window.
asio::awaitable<void> boot_watchdog(App& app, std::string version, std::optional<std::string> previous);

// The set-up's step: the window moves to the active package when the page
// handed its preferences over before. Main loop.
void ui_start_step(App& app);

// After pendra_ui_save_prefs stored `prefs`: the first call of the run moves
// the window to the active package (unless the start step did). Main loop.
void hand_over(App& app, const nlohmann::json& prefs);

// pendra_ui_boot_ok: ".boot_ok" in the active package's folder and
// "pending.json" removed, only while the window shows that package.
void confirm_boot(App& app);

// Never ends: checks 10 s after start and then every 6 hours; the first
// check's new package is shown at once, later ones at the next start.
asio::awaitable<void> check_ui_update(App& app);

}  // namespace pendra_app::ui_loader
