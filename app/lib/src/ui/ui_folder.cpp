#include "ui/ui_folder.hpp"

#include <system_error>

#include <koru_common/log.hpp>

#include "pendra_service/state_file.hpp"

namespace pendra_app::ui {
namespace {

constexpr std::string_view kLog = "pendra_app::ui";

}  // namespace

std::filesystem::path ui_dir(const std::filesystem::path& data_dir) { return data_dir / "ui"; }
std::filesystem::path prefs_path(const std::filesystem::path& data_dir) { return ui_dir(data_dir) / "prefs.json"; }

std::optional<std::string> current_ui_version(const std::filesystem::path& data_dir) {
  auto text = pendra_service::read_state_text(ui_dir(data_dir) / "current.json");
  if (!text) return std::nullopt;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto v = doc.find("version");
  if (v == doc.end() || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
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
