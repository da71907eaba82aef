#include "ui/ui_shell.hpp"

#include <utility>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <koru_common/base64.hpp>
#include <koru_common/log.hpp>
#include <pendra_service/background.hpp>
#include <pendra_service/state_file.hpp>

#include "pendra_app/app.hpp"
#include "shell/setup.hpp"
#include "ui/ui_loader.hpp"

namespace pendra_app::ui_loader {
namespace {

namespace log = koru_common::log;
constexpr std::string_view kLog = "pendra_lib";
constexpr std::string_view kUiRoot = "/pendra";

// "scheme://authority" of an absolute address, or none.
std::optional<std::string> origin_of(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_authority().empty()) return std::nullopt;
  return fmt::format("{}://{}", std::string_view(parsed->scheme()), std::string_view(parsed->encoded_authority()));
}

// The origin the door serves both roots under: the window's page's, else
// the built-in page's.
std::optional<std::string> page_origin(App& app) {
  if (app.window != nullptr)
    if (auto o = origin_of(app.window->current_url())) return o;
  if (auto builtin = builtin_ui_url()) return origin_of(*builtin);
  return std::nullopt;
}

// Whether the window shows a page of the package root.
bool window_shows_disk_package(App& app) {
  if (app.window == nullptr) return false;
  const std::string shown = app.window->current_url();
  auto parsed = boost::urls::parse_uri(shown);
  if (!parsed) return false;
  const std::string_view path = parsed->encoded_path();
  return path == kUiRoot || path.starts_with(std::string(kUiRoot) + "/");
}

// Version, previous version and whether the start must be confirmed, for
// the active package `root`.
struct Switch {
  std::optional<std::string> version;
  std::optional<std::string> previous;
  bool confirm = false;
};
Switch switch_for(App& app, const stdfs::path& root) {
  Switch s;
  s.version = current_ui_version(app.data_dir);
  if (auto pointer = read_current_pointer(app.data_dir)) s.previous = pointer->previous;
  s.confirm = s.version && !boot_confirmed(root);
  return s;
}

}  // namespace

void switch_to_disk_ui(App& app, const std::optional<nlohmann::json>& prefs) {
  if (app.window == nullptr) return;
  std::string url = page_origin(app).value_or("") + std::string(kUiRoot) + "/index.html";
  if (auto version = current_ui_version(app.data_dir)) url += "?v=" + *version;
  if (prefs) {
    const std::string compact = prefs->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    url += "#prefs=" + koru_common::base64::encode_standard(
                           {reinterpret_cast<const std::uint8_t*>(compact.data()), compact.size()});
  }
  if (auto parsed = boost::urls::parse_uri(url); !parsed) {
    log::warn(kLog, "UI: 协议地址非法", {{"error", parsed.error().message()}});
    return;
  }
  if (auto moved = app.window->navigate(url); !moved)
    log::warn(kLog, "UI: 切换磁盘界面失败", {{"error", moved.error()}});
  else
    log::info(kLog, "UI: 已切换到磁盘界面");
}

void arm_boot_confirmation(App& app, const std::string& version, const std::optional<std::string>& previous) {
  write_pending(app.data_dir, version, previous);
  asio::co_spawn(app.tasks, boot_watchdog(app, version, previous), asio::detached);
}

asio::awaitable<void> boot_watchdog(App& app, std::string version, std::optional<std::string> previous) {
  auto& time = *app.ui->options().time;
  auto pause = koru_common::time::sleep_until(time, time.now() + kBootConfirmLimit);
  co_await std::move(pause);
  asio::post(app.main_loop, [&app, version = std::move(version), previous = std::move(previous)] {
    const stdfs::path ui = ui_dir(app.data_dir);
    std::error_code ec;
    if (!stdfs::exists(ui / "pending.json", ec)) return;
    if (is_safe_version(version) && boot_confirmed(ui / version)) {
      clear_pending(app.data_dir);
      return;
    }
    log::warn(kLog, "UI: 新界面 25 秒内未确认启动，回滚", {{"version", version}});
    rollback_to_previous(app.data_dir, previous);
    clear_pending(app.data_dir);
    const auto root = app.ui->refresh_active_ui();
    if (app.window == nullptr) return;
    if (root) {
      switch_to_disk_ui(app, std::nullopt);
      return;
    }
    std::string url;
    if (auto builtin = builtin_ui_url(); builtin && builtin->starts_with("http"))
      url = *builtin;
    else
      url = page_origin(app).value_or("") + "/index.html";
    if (auto parsed = boost::urls::parse_uri(url); !parsed) {
      log::warn(kLog, "UI: 内嵌地址非法", {{"error", parsed.error().message()}});
      return;
    }
    if (auto moved = app.window->navigate(url); !moved)
      log::warn(kLog, "UI: 回退内置界面失败", {{"error", moved.error()}});
    else
      log::info(kLog, "UI: 已回退到内置界面");
  });
}

void ui_start_step(App& app) {
  if (!app.ui) return;
  const auto root = app.ui->active_ui_root();
  if (!root || app.window == nullptr) return;
  const auto prefs = read_prefs(app.data_dir);
  if (!prefs) {
    log::info(kLog, "UI: 首次运行，等待偏好迁移后切换");
    return;
  }
  app.ui->handover_done().store(true);
  const Switch s = switch_for(app, *root);
  log::info(kLog, "UI: 已切换到磁盘界面", {{"dir", root->string()}});
  switch_to_disk_ui(app, prefs);
  if (s.confirm) arm_boot_confirmation(app, *s.version, s.previous);
}

void hand_over(App& app, const nlohmann::json& prefs) {
  if (!app.ui || app.ui->handover_done().exchange(true)) return;
  const auto root = app.ui->active_ui_root();
  if (!root || app.window == nullptr) return;
  const Switch s = switch_for(app, *root);
  switch_to_disk_ui(app, prefs);
  if (s.confirm) arm_boot_confirmation(app, *s.version, s.previous);
}

void confirm_boot(App& app) {
  if (!app.ui) return;
  const auto root = app.ui->active_ui_root();
  // The built-in page confirms nothing: only the package the window shows.
  if (!root || !window_shows_disk_package(app)) return;
  (void)pendra_service::write_file_atomic(*root / ".boot_ok", "1");
  clear_pending(app.data_dir);
  log::info(kLog, "UI: 界面启动确认", {{"version", current_ui_version(app.data_dir).value_or("")}});
}

asio::awaitable<void> check_ui_update(App& app) {
  auto& time = *app.ui->options().time;
  auto first = koru_common::time::sleep_until(time, time.now() + kFirstCheckAfter);
  co_await std::move(first);
  for (bool first_check = true;;) {
    // No update server configured (the default): nothing to look for, and
    // nothing worth a warning every start.
    if (app.ui->options().endpoint && app.ui->options().endpoint().base_url.empty()) {
      auto pause = koru_common::time::sleep_until(time, time.now() + kCheckEvery);
      co_await std::move(pause);
      continue;
    }
    const bool first_of_run = std::exchange(first_check, false);
    auto checking = app.ui->check_update();
    auto outcome = co_await std::move(checking);
    if (!outcome) {
      log::warn(kLog, "UI: 检查更新失败", {{"error", outcome.error()}});
    } else if (*outcome) {
      const std::string version = **outcome;
      log::info(kLog, "UI: 已下载并校验新界面", {{"version", version}});
      if (first_of_run) {
        asio::post(app.main_loop, [&app, version] {
          std::optional<std::string> previous;
          if (auto pointer = read_current_pointer(app.data_dir)) previous = pointer->previous;
          const auto root = app.ui->refresh_active_ui();
          if (!root || app.window == nullptr) return;
          app.ui->handover_done().store(true);
          switch_to_disk_ui(app, read_prefs(app.data_dir));
          arm_boot_confirmation(app, version, previous);
        });
      } else {
        log::info(kLog, "UI: 新界面已安装，下次启动生效", {{"version", version}});
      }
    }
    auto pause = koru_common::time::sleep_until(time, time.now() + kCheckEvery);
    co_await std::move(pause);
  }
}

}  // namespace pendra_app::ui_loader
