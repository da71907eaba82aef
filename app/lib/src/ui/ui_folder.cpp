#include "ui/ui_folder.hpp"

#include <system_error>

#include <fmt/format.h>

#include <koru_common/base64.hpp>
#include <koru_common/log.hpp>

#include "pendra_app/app.hpp"

#include "pendra_service/state_file.hpp"

namespace pendra_app::ui {
namespace {

constexpr std::string_view kLog = "pendra_app::ui";

}  // namespace

std::filesystem::path ui_dir(const std::filesystem::path& data_dir) { return data_dir / "ui"; }
std::filesystem::path prefs_path(const std::filesystem::path& data_dir) { return ui_dir(data_dir) / "prefs.json"; }

namespace {

// A non-empty text member of "current.json".
std::optional<std::string> pointer_text(const std::filesystem::path& data_dir, std::string_view key) {
  auto text = pendra_service::read_state_text(ui_dir(data_dir) / "current.json");
  if (!text) return std::nullopt;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto v = doc.find(key);
  if (v == doc.end() || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

std::optional<std::string> current_ui_version(const std::filesystem::path& data_dir) {
  return pointer_text(data_dir, "version");
}

std::optional<std::string> previous_ui_version(const std::filesystem::path& data_dir) {
  if (!current_ui_version(data_dir)) return std::nullopt;
  return pointer_text(data_dir, "previous");
}

std::atomic<bool>& handover_done() {
  static std::atomic<bool> done{false};
  return done;
}

void hand_over(App& app, const nlohmann::json& prefs) {
  if (handover_done().exchange(true)) return;
  auto root = active_ui_root(app.data_dir);
  if (!root || app.window == nullptr) return;
  const auto version = current_ui_version(app.data_dir);
  std::error_code ec;
  const bool confirm = version && !std::filesystem::is_regular_file(*root / ".boot_ok", ec);
  // The package is served under the page's own origin.
  const std::string page = app.window->current_url();
  const std::size_t scheme = page.find("://");
  const std::size_t path = scheme == std::string::npos ? std::string::npos : page.find('/', scheme + 3);
  if (scheme == std::string::npos || scheme + 3 == page.size() || path == scheme + 3) {
    koru_common::log::warn(kLog, "UI: 协议地址非法", {{"error", fmt::format("no origin in {}", page)}});
    return;
  }
  std::string url = page.substr(0, path) + "/pendra/index.html";
  if (version) url += "?v=" + *version;
  const std::string compact = prefs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  url += "#prefs=" + koru_common::base64::encode_standard(
                         {reinterpret_cast<const std::uint8_t*>(compact.data()), compact.size()});
  if (auto moved = app.window->navigate(url); !moved)
    koru_common::log::warn(kLog, "UI: 切换磁盘界面失败", {{"error", moved.error()}});
  else
    koru_common::log::info(kLog, "UI: 已切换到磁盘界面");
  if (!confirm) return;
  const auto previous = previous_ui_version(app.data_dir);
  (void)pendra_service::write_file_atomic(
      ui_dir(app.data_dir) / "pending.json",
      nlohmann::ordered_json{{"version", *version},
                             {"previous", previous ? nlohmann::ordered_json(*previous) : nlohmann::ordered_json()}}
          .dump());
}

std::optional<std::filesystem::path> active_ui_root(const std::filesystem::path& data_dir) {
  auto version = current_ui_version(data_dir);
  if (!version) return std::nullopt;
  auto root = ui_dir(data_dir) / *version;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(root / "index.html", ec)) return std::nullopt;
  return root;
}

void save_prefs(const std::filesystem::path& data_dir, const nlohmann::json& prefs) {
  std::error_code ec;
  std::filesystem::create_directories(ui_dir(data_dir), ec);
  if (ec) return;
  (void)pendra_service::write_file_atomic(prefs_path(data_dir),
                                          prefs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void confirm_boot(const std::filesystem::path& data_dir) {
  auto root = active_ui_root(data_dir);
  if (!root) return;
  (void)pendra_service::write_file_atomic(*root / ".boot_ok", "1");
  std::error_code ec;
  std::filesystem::remove(ui_dir(data_dir) / "pending.json", ec);
  koru_common::log::info(kLog, "UI: 界面启动确认", {{"version", current_ui_version(data_dir).value_or("")}});
}

}  // namespace pendra_app::ui
