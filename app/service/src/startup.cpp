#include "pendra_service/startup.hpp"

#include <random>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <koru_common/log.hpp>
#include <tarvo_profile/profile_key.hpp>
#include <tarvo_profile/rfc3339.hpp>
#include <tarvo_runtime/sysproxy.hpp>

#include "pendra_service/log_target.hpp"
#include "pendra_service/state_file.hpp"

namespace pendra_service {
namespace {

namespace log = koru_common::log;
using tarvo_profile::SecretProtector;

// A JSON value from a state file, or none when the file is missing,
// unreadable or not JSON.
std::optional<nlohmann::json> read_json(const std::filesystem::path& path) {
  auto text = read_state_text(path);
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool lan_enabled_at_start(const std::filesystem::path& data_dir) {
  const auto value = read_json(data_dir / "lan.json");
  if (!value || !value->is_object()) return false;
  const auto it = value->find("enabled");
  return it != value->end() && it->is_boolean() && it->get<bool>();
}

std::optional<tarvo_engine::LanCredentials> lan_credentials_at_start(const std::filesystem::path& data_dir,
                                                                     const SecretProtector& protector) {
  auto bytes = read_state_bytes(data_dir / "lan_auth.bin");
  if (!bytes) return std::nullopt;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  auto plain = protector.unprotect({data, bytes->size()});
  if (!plain) return std::nullopt;
  auto value = nlohmann::json::parse(plain->begin(), plain->end(), nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto user = value.find("user");
  const auto pass = value.find("pass");
  if (user == value.end() || pass == value.end() || !user->is_string() || !pass->is_string()) return std::nullopt;
  return tarvo_engine::LanCredentials{user->get<std::string>(), pass->get<std::string>()};
}

StatsState stats_at_start(const std::filesystem::path& data_dir, std::chrono::system_clock::time_point now) {
  auto read = read_stats_state(data_dir);
  if (read) return std::move(*read);
  if (read.error().kind == StateFileError::Kind::Damaged)
    log::warn(kServiceTarget, "STATS: stats.json 损坏，将重新生成 install_id",
              {{"error", read.error().message}, {"path", (data_dir / kStatsFileName).string()}});
  return fresh_stats_state(now);
}

}  // namespace

std::string new_install_id() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 2; ++i) out += fmt::format("{:08x}", static_cast<std::uint32_t>(rd()));
  return out;
}

StatsState fresh_stats_state(std::chrono::system_clock::time_point now) {
  StatsState s;
  s.install_id = new_install_id();
  s.enabled = true;
  const auto since = now.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  s.first_seen = tarvo_profile::rfc3339::format(
      {secs.count(), static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())},
      tarvo_profile::rfc3339::Zone::PlusZero);
  return s;
}

LoadedState load_service_inputs(const std::filesystem::path& data_dir, const StartupOptions& options) {
  LoadedState out;
  ServiceInputs& in = out.inputs;
  in.data_dir = data_dir;
  in.clock = options.clock;
  in.registry = options.registry;

  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) log::warn(kServiceTarget, "create data dir failed", {{"path", data_dir.string()}, {"error", ec.message()}});
  std::filesystem::create_directories(data_dir / "logs", ec);

  if (auto rules = read_user_rules(data_dir)) in.user_rules = std::move(*rules);
  in.lan_enabled = lan_enabled_at_start(data_dir);
  const auto protector = SecretProtector::for_current_user();
  in.lan_credentials = lan_credentials_at_start(data_dir, protector);
  if (auto ai = read_ai_config(data_dir, protector)) out.ai_config = std::move(*ai);
  in.settings = load_app_settings(data_dir);

  // Logs its own failure ("profile encryption unavailable; ...").
  auto key = tarvo_profile::open_profile_key(data_dir, protector);
  out.profile_key_error = key.fallback_reason;
  auto store = std::make_shared<tarvo_profile::ProfileStore>(tarvo_profile::ProfileStore::load(
      options.profiles_path.value_or(data_dir / "profiles.json"), std::move(key.provider)));
  if (!store->active_profile_id()) {
    const auto listed = store->list();
    if (!listed.empty()) {
      const std::string first = listed.front().get().id;
      if (!store->set_active_profile(first))
        log::warn(kServiceTarget, "auto-activate profile failed", {{"profile", first}});
    }
  }
  in.profiles = std::move(store);
  in.engine = std::make_shared<tarvo_engine::Engine>(options.engine_executor);

  if (auto history = read_conn_history(data_dir)) in.conn_history = std::move(*history);
  out.stats = stats_at_start(data_dir, in.clock.wall());
  return out;
}

tarvo_runtime::RegistryBackend* host_registry_if_usable() {
  auto& registry = tarvo_runtime::sysproxy::host_registry();
  if (!registry.open_key(tarvo_runtime::kInternetSettingsKey, tarvo_runtime::KeyAccess::Read)) return nullptr;
  return &registry;
}

}  // namespace pendra_service
