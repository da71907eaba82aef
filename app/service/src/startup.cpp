/*
 * Gathers what the service needs at start from the data folder and the host: rules, settings,
 * credentials, profiles, history and statistics, together with the traffic runtime and the engine.
 * A read that reports failure does not stop the start; the value keeps its default or is made
 * anew. The secret protector is made before the files and the profile key that need it, and the
 * profile store is set up in full before it is handed on. Some results are kept twice, in the
 * inputs and beside them in the loaded state.
 */
#include "pendra_service/startup.hpp"

#include <random>
#include <system_error>

#include <fmt/format.h>

#include <koru_common/http_head.hpp>
#include <koru_common/log.hpp>
#include <tarvo_profile/profile_key.hpp>
#include <tarvo_profile/rfc3339.hpp>
#include <tarvo_runtime/http_client.hpp>
#include <tarvo_runtime/sysproxy.hpp>
#include <tarvo_runtime/traffic.hpp>

#include "pendra_service/lan_files.hpp"
#include "pendra_service/log_target.hpp"
#include "pendra_service/state_file.hpp"

namespace pendra_service {
namespace {

namespace log = koru_common::log;
using tarvo_profile::SecretProtector;

// Only a damaged file is logged. After any other read error, such as a first run without the file,
// a fresh state is used silently. A fresh state means a new install_id and a new first_seen.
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
  // Each draw is padded to 8 hex digits (0x1a2b becomes "00001a2b"), so the id has 16 digits
  // whatever the values are.
  for (int i = 0; i < 2; ++i) out += fmt::format("{:08x}", static_cast<std::uint32_t>(rd()));
  return out;
}

StatsState fresh_stats_state(std::chrono::system_clock::time_point now) {
  StatsState s;
  s.install_id = new_install_id();
  s.enabled = true;
  const auto since = now.time_since_epoch();
  // Rounds toward the past, so the remainder is never negative and fits the unsigned nanoseconds:
  // 1.5 s gives 1 and 500000000, and -0.5 s gives -1 and 500000000.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  s.first_seen = tarvo_profile::rfc3339::format(
      {secs.count(), static_cast<std::uint32_t>(
                         std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())},
      tarvo_profile::rfc3339::Zone::PlusZero);
  return s;
}

// The clock in the options must be set, since it is dereferenced below for the statistics; the
// registry may be null.
LoadedState load_service_inputs(const std::filesystem::path& data_dir, const StartupOptions& options) {
  LoadedState out;
  ServiceInputs& in = out.inputs;
  in.data_dir = data_dir;
  in.clock = options.clock;
  in.registry = options.registry;

  // With an error code the call reports instead of throwing, so a folder that cannot be made is
  // logged and loading goes on.
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec)
    log::warn(kServiceTarget, "create data dir failed",
              {{"path", data_dir.string()}, {"error", ec.message()}});
  std::filesystem::create_directories(data_dir / "logs", ec);

  if (auto rules = read_user_rules(data_dir)) in.user_rules = std::move(*rules);
  in.lan_enabled = load_lan_enabled(data_dir);
  const auto protector = SecretProtector::for_current_user();
  in.lan_credentials = load_lan_credentials(data_dir / kLanAuthFileName, protector);
  if (auto ai = read_ai_config(data_dir, protector)) out.ai_config = std::move(*ai);
  in.ai_config = out.ai_config;
  in.settings = load_app_settings(data_dir);

  // Logs its own failure ("profile encryption unavailable; ...").
  auto key = tarvo_profile::open_profile_key(data_dir, protector);
  out.profile_key_error = key.fallback_reason;
  in.profile_key_fallback = out.profile_key_error;
  auto store = std::make_shared<tarvo_profile::ProfileStore>(tarvo_profile::ProfileStore::load(
      options.profiles_path.value_or(data_dir / "profiles.json"), std::move(key.provider)));
  // Without an active profile the first listed one is chosen; an empty store stays without one.
  if (!store->active_profile_id()) {
    const auto listed = store->list();
    if (!listed.empty()) {
      // The id is copied because the list refers to profiles inside the store, and the next call
      // changes the store.
      const std::string first = listed.front().get().id;
      if (!store->set_active_profile(first))
        log::warn(kServiceTarget, "auto-activate profile failed", {{"profile", first}});
    }
  }
  store->set_clock(in.clock);
  in.profiles = std::move(store);
  // Whether the TUN device can be made here, the controller through which
  // the service alone switches the system proxy (none without a backend),
  // then how traffic reaches the engine (the data folder's
  // "traffic_config.json").
  auto tun = tarvo_runtime::probe_tun_support();
  // Asked here because tun is moved into the traffic runtime just below.
  if (!tun->is_available()) log::info(kServiceTarget, "TUN: no usable /dev/net/tun, TUN mode unavailable");
  auto system_proxy = in.registry ? tarvo_runtime::make_system_proxy_controller(*in.registry) : nullptr;
  in.traffic = tarvo_runtime::TrafficRuntime::make(std::move(system_proxy), std::move(tun), nullptr,
                                                   data_dir / tarvo_runtime::kTrafficConfigFile);
  in.engine = std::make_shared<tarvo_engine::Engine>(options.engine_executor);

  // The egress watch's check address ("host:port"), for a run on a machine
  // of its own (the tests point it at loopback).
  if (auto check = tarvo_runtime::http::read_env({}, "TARVO_EGRESS_CHECK"); check && !check->empty()) {
    const auto at = koru_common::http_head::split_host_port(*check, 80);
    in.background.check_host = at.host;
    in.background.check_port = at.port;
  }

  if (auto history = read_conn_history(data_dir)) in.conn_history = std::move(*history);
  // The time comes from the injected clock, so the first_seen of a fresh state follows it.
  out.stats = stats_at_start(data_dir, in.clock->wall_now());
  in.stats = out.stats;
  return out;
}

// The pointer refers to the host's own registry object and must not be deleted. It is null when
// the Internet settings key cannot be opened for reading; with a null registry in its options,
// load_service_inputs() makes no system proxy controller.
tarvo_runtime::RegistryBackend* host_registry_if_usable() {
  auto& registry = tarvo_runtime::sysproxy::host_registry();
  if (!registry.open_key(tarvo_runtime::kInternetSettingsKey, tarvo_runtime::KeyAccess::Read)) return nullptr;
  return &registry;
}

}  // namespace pendra_service
