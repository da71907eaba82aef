#pragma once
// The UI packages: the page the window shows, delivered either built into the
// program or as a package installed under "ui" in the data folder.
//
//   ui/current.json          CurrentPointer: the installed package to use
//   ui/pending.json          PendingBoot: a switch waiting for its page's confirmation
//   ui/prefs.json            the page's own preferences, any JSON value
//   ui/<version>/            the package's files, "manifest.json" as received,
//                            ".boot_ok" ("1") once its page confirmed a start
//   ui/.download-<v>.zip, ui/.staging-<v>/   an install under way
//
// `UiLoader` is the process's one view of it: the active UI root (chosen once,
// at the first read), the hand-over flag, and the door's /pendra/ root.
//
//   auto ui = std::make_shared<UiLoader>(data_dir, UiLoaderOptions{...});
//   if (auto root = ui->active_ui_root()) ...;        // runs the start choice once
//   auto outcome = co_await check_update(data_dir, endpoint, limits);

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>
#include <koru_common/time/clock.hpp>

#include "pendra_app/ui_assets.hpp"

namespace pendra_app::ui_loader {

namespace stdfs = std::filesystem;

// ---- records ----------------------------------------------------------------

struct UiFile {
  std::string path;    // relative, "/" separated
  std::string sha256;  // hexadecimal, any case
  std::uint64_t size = 0;  // 0: not checked
};

// The update server's manifest document, and "manifest.json" of a version folder.
struct UiManifest {
  std::string version;
  std::vector<UiFile> files;
  std::optional<std::string> min_core_version;
  std::optional<std::string> package;  // the archive's https address
};

struct CurrentPointer {
  std::string version;  // empty: no disk package
  std::optional<std::string> previous;
  std::optional<std::string> installed_at;
};

struct PendingBoot {
  std::string version;
  std::optional<std::string> previous;
};

// The reader's message on failure ("... expected the UI manifest").
koru_common::Result<UiManifest, std::string> parse_manifest(std::string_view text);
koru_common::Result<CurrentPointer, std::string> parse_current_pointer(std::string_view text);
koru_common::Result<PendingBoot, std::string> parse_pending(std::string_view text);

// ---- the folder -------------------------------------------------------------

stdfs::path ui_dir(const stdfs::path& data_dir);
stdfs::path prefs_path(const stdfs::path& data_dir);

// "current.json", or none when it is missing, unreadable or no valid record.
std::optional<CurrentPointer> read_current_pointer(const stdfs::path& data_dir);
// Its "version" when the record is valid and the version is not empty.
std::optional<std::string> current_ui_version(const stdfs::path& data_dir);
// "current.json" (indented, "installed_at" now) through the atomic writer;
// the folder "ui" must exist.
koru_common::Result<void, std::string> write_current_pointer(const stdfs::path& data_dir, const std::string& version,
                                                             const std::optional<std::string>& previous);

// "pending.json" (compact) through the atomic writer, "ui" made first;
// failures are dropped. clear_pending drops its failures too.
void write_pending(const stdfs::path& data_dir, const std::string& version, const std::optional<std::string>& previous);
void clear_pending(const stdfs::path& data_dir);

// "prefs.json" as JSON, or none when it is missing or not JSON.
std::optional<nlohmann::json> read_prefs(const stdfs::path& data_dir);
// Writes the value compact, members in byte order, through the atomic writer;
// the folder is made first. Failures are dropped.
void save_prefs(const stdfs::path& data_dir, const nlohmann::json& prefs);

// Whether `folder`/".boot_ok" is a regular file.
bool boot_confirmed(const stdfs::path& folder);

// ---- versions and paths -----------------------------------------------------

inline constexpr std::string_view kCoreVersion = "0.2.0";

// The numbers of the text's runs of ASCII digits (runs beyond 64 bits dropped).
std::vector<std::uint64_t> parse_version(std::string_view text);
// a >= b, position by position, missing positions 0.
bool version_at_least(std::string_view a, std::string_view b);
// True when `current` is empty, else when `candidate` is strictly newer.
bool is_newer(std::string_view candidate, std::string_view current);
// ASCII letters, digits, ".", "-", "_", not dots only.
bool is_safe_version(std::string_view version);
// A manifest's file path: not empty, no "..", no backslash, not rooted and
// without a drive or device prefix.
bool is_safe_relative_path(std::string_view path);

// The folder holds what its manifest lists (sizes and SHA-256 digests), the
// manifest names `expected`, and "index.html" is among the files; the first
// failure's text otherwise.
koru_common::Result<void, std::string> verify_version_dir(const stdfs::path& folder, std::string_view expected);

// ---- the start choice -------------------------------------------------------

// Settles a pending switch (rolling back one that never confirmed), then
// gives the verified folder "current.json" names, or none for the built-in
// page. Logs its decision.
std::optional<stdfs::path> resolve_active_ui(const stdfs::path& data_dir);
// "current.json" back at `previous` when it verifies (previous null), else
// removed.
void rollback_to_previous(const stdfs::path& data_dir, const std::optional<std::string>& previous);

// ---- installs -----------------------------------------------------------------

struct Limits {
  std::uint64_t archive = 80ull * 1024 * 1024;
  std::uint64_t unpacked = 160ull * 1024 * 1024;
};

// A new version (installed), none (nothing newer, or already installed and
// confirmed), or the error text.
using Outcome = koru_common::Result<std::optional<std::string>, std::string>;

Outcome install_package(const stdfs::path& data_dir, const UiManifest& manifest, std::string_view manifest_text,
                        std::string archive, const std::optional<std::string>& previous, const Limits& limits = {});

// Deletes every version folder of `ui` but those named in `keep` (names
// beginning with "." and files are left alone).
void cleanup_old_versions(const stdfs::path& ui, const std::vector<std::string>& keep);

// Where updates come from: "ui_update_base_url" and "ui_update_ca_file" of the
// settings.
struct UpdateEndpoint {
  std::string base_url;
  std::optional<std::string> ca_file;  // trust anchors beside the built-in roots
};

// GET "{base}/stable/manifest.json", then the package when it is newer and
// allowed, then install_package (under `install_lock` when given). Without
// a base (no update server set) nothing is asked and nothing is newer.
asio::awaitable<Outcome> check_update(stdfs::path data_dir, UpdateEndpoint endpoint, Limits limits = {},
                                      std::shared_ptr<std::mutex> install_lock = nullptr);

// ---- the asset protocol ---------------------------------------------------------

struct UiResponse {
  int status = 404;
  std::string content_type;  // empty with 404
  std::string body;
};

// The answer for `path` below the package root (a query is ignored): the
// file of `root` when it is there, else the built-in asset, else 404. Paths
// that could leave the folder are 404 without a look-up.
UiResponse serve_ui_asset(const std::optional<stdfs::path>& root, std::string_view path);

// ---- the process's view -----------------------------------------------------------

struct UiLoaderOptions {
  // The boot watchdog's and the update task's clock.
  std::shared_ptr<koru_common::time::TimeSource> time = koru_common::time::steady_time_source();
  // Read at every check.
  std::function<UpdateEndpoint()> endpoint;
  Limits limits;
};

class UiLoader final : public UiAssetSource {
 public:
  UiLoader(stdfs::path data_dir, UiLoaderOptions options);

  const stdfs::path& data_dir() const noexcept { return data_dir_; }
  const UiLoaderOptions& options() const noexcept { return options_; }

  // A copy of the active UI root; the first read runs the start choice.
  std::optional<stdfs::path> active_ui_root();
  // Runs the start choice again and keeps its result.
  std::optional<stdfs::path> refresh_active_ui();

  // Set once the window moved to the disk package in this run (exchange only).
  std::atomic<bool>& handover_done() noexcept { return handover_done_; }

  // check_update with the endpoint and limits of the options; the installs
  // of the command's and the task's checks take turns (they share the
  // staging names).
  asio::awaitable<Outcome> check_update();

  // The door's /pendra/ root.
  std::optional<UiAsset> find(std::string_view relative_path) override;

 private:
  stdfs::path data_dir_;
  UiLoaderOptions options_;
  std::once_flag chosen_;
  std::shared_mutex root_mu_;
  std::optional<stdfs::path> root_;
  std::atomic<bool> handover_done_{false};
  std::shared_ptr<std::mutex> install_mu_ = std::make_shared<std::mutex>();
};

}  // namespace pendra_app::ui_loader
