#pragma once
// The "ui" folder of the data folder as the page's commands use it: the
// page's preferences, the pointer to the installed UI package and the
// confirmation that its page started.
//
//   ui/current.json          {"version": "1.4.2", "previous": ..., "installed_at": ...}
//   ui/pending.json          a switch that waits for its page's confirmation
//   ui/prefs.json            the page's own preferences, any JSON value
//   ui/<version>/.boot_ok    "1": that version's page confirmed a start

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pendra_app {
struct App;
}

namespace pendra_app::ui {

std::filesystem::path ui_dir(const std::filesystem::path& data_dir);
std::filesystem::path prefs_path(const std::filesystem::path& data_dir);

// "version" of "current.json" when the file is a JSON object whose
// "version" is a non-empty text.
std::optional<std::string> current_ui_version(const std::filesystem::path& data_dir);

// The folder of the installed package in use: the current version's
// folder when it holds "index.html" as a regular file.
std::optional<std::filesystem::path> active_ui_root(const std::filesystem::path& data_dir);

// The "previous" of "current.json" when it is a non-empty text.
std::optional<std::string> previous_ui_version(const std::filesystem::path& data_dir);

// Set once the window was moved from the built-in page to the installed
// package in this run (the set-up step and the first saved preferences
// share it); changed only by exchange.
std::atomic<bool>& handover_done();

// The first saved preferences of the run hand the window over to the
// installed package, when there is one and the window exists: it loads
// "/pendra/index.html" of the page's origin, "?v=" and the current version,
// "#prefs=" and the preferences in standard Base64. A version that never
// confirmed a start is recorded as the pending switch ("pending.json").
void hand_over(App& app, const nlohmann::json& prefs);

// Writes the preferences as compact JSON, members in byte order, through
// the atomic writer; the folder is made first. Failures are dropped.
void save_prefs(const std::filesystem::path& data_dir, const nlohmann::json& prefs);

// The page of the active package started: ".boot_ok" ("1") in its folder,
// "pending.json" removed, logged. Nothing without an active package.
void confirm_boot(const std::filesystem::path& data_dir);

}  // namespace pendra_app::ui
