// What the page sends the settings operations: a settings change, a backup
// document to import, a target to turn into a rule.
//
// Invariants: every input gets an answer; a change that is accepted leaves a
// record that validates; an imported document exported again and imported
// once more leaves the same settings ("onboarded" aside) and rules. Its files live in a folder of
// the system's temporary folder named after the process.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include <koru_common/log.hpp>

#include <pendra_service/settings_backup.hpp>
#include <pendra_service/settings_view.hpp>
#include <pendra_service/user_rule_ops.hpp>

#include <koru_fuzz/scratch_folder.hpp>

#include "pendra_service/rooms/settings.hpp"

namespace {

const std::filesystem::path& data_dir() { return koru_fuzz::scratch_folder(); }

struct Members {
  pendra_service::SettingsRoom m{data_dir()};
  pendra_service::AppSettings& settings = m.settings;
  std::vector<pendra_service::UserRule>& rules = m.user_rules;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (koru_common::log::set_level(koru_common::log::Level::Error), true);
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)pendra_service::rule_from_target(text);

  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;

  Members page;
  if (page.m.set_app_settings(value) && !page.settings.validate()) std::abort();

  Members first;
  if (!first.m.import_config(value)) return 0;
  if (!first.settings.validate()) std::abort();
  const nlohmann::json doc = first.m.export_config();
  Members second;
  if (!second.m.import_config(doc)) std::abort();
  first.settings.onboarded = false;  // a backup does not carry it
  if (!(second.settings == first.settings) || !(second.rules == first.rules)) std::abort();
  return 0;
}
