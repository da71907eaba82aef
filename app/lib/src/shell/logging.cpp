#include "shell/logging.hpp"

#include <system_error>

namespace pendra_app {

namespace log = koru_common::log;

LogSettings read_log_settings(const nlohmann::json& settings) {
  LogSettings out;
  if (!settings.is_object()) return out;
  if (auto it = settings.find("log_level"); it != settings.end() && it->is_string())
    out.level = it->get<std::string>();
  if (auto it = settings.find("log_to_file"); it != settings.end() && it->is_boolean())
    out.to_file = it->get<bool>();
  return out;
}

log::Filter log_filter_from(std::string_view text) {
  return log::parse_filter(text).value_or(log::Filter{log::Level::Warn, {}});
}

void make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
}

void rotate_log(const std::filesystem::path& logs_dir, std::uintmax_t above) {
  std::error_code ec;
  make_private_folder(logs_dir);
  // The older file too names destinations: the owner's alone.
  std::filesystem::permissions(logs_dir / (std::string(kLogFileName) + ".1"),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  const auto current = logs_dir / kLogFileName;
  const auto size = std::filesystem::file_size(current, ec);
  if (ec || size <= above) return;
  std::filesystem::rename(current, logs_dir / (std::string(kLogFileName) + ".1"), ec);
}

void install_logging(const std::filesystem::path& data_dir, const LogSettings& settings) {
  log::set_filter(log_filter_from(settings.level));
  const auto logs = data_dir / "logs";
  rotate_log(logs);
  if (!settings.to_file || !log::set_plain_output(logs / kLogFileName)) log::set_plain_output({});
}

}  // namespace pendra_app
