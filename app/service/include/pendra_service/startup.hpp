#pragma once
// The service's start from the data folder: every input of the service read
// from its file, a default in memory for each file that is missing or
// damaged, then the TUN probe and the traffic runtime in the start-up's
// order (profile key, profile store, TUN support, traffic configuration). Nothing here fails and nothing is written but the folders, a new
// profile key and what the profile store saves itself. Two problems are
// logged: an unavailable profile key and a damaged "stats.json". The
// environment variable TARVO_EGRESS_CHECK ("host:port") replaces the egress
// watch's check address.
//
//   auto loaded = load_service_inputs(data_dir, {.engine_executor = rt.executor(),
//                                                .registry = host_registry_if_usable()});
//   auto service = std::make_shared<PendraService>(std::move(loaded.inputs));

#include <filesystem>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include <tarvo_profile/secret_protector.hpp>
#include <tarvo_runtime/registry.hpp>

#include "pendra_service/ai_config.hpp"
#include "pendra_service/service.hpp"
#include "pendra_service/stats_state.hpp"

namespace pendra_service {

struct StartupOptions {
  // Where the engine runs: the core's I/O threads, apart from the
  // application's task runtime.
  asio::any_io_executor engine_executor;
  // The system-proxy backend handed to the service; none runs without one.
  tarvo_runtime::RegistryBackend* registry = nullptr;
  // Replaces "profiles.json" in the data folder.
  std::optional<std::filesystem::path> profiles_path;
  std::shared_ptr<koru_common::time::TimeSource> clock = koru_common::time::steady_time_source();
};

// What the start read. `inputs` goes to the service; the rest is what the
// start loaded for the service's groups that take it.
struct LoadedState {
  ServiceInputs inputs;
  // Why the profile store keeps its file in plain text (no key).
  std::optional<std::string> profile_key_error;
  std::optional<AiConfig> ai_config;
  StatsState stats;
};

LoadedState load_service_inputs(const std::filesystem::path& data_dir, const StartupOptions& options);

// 16 lower-case hexadecimal digits from the system's random source.
std::string new_install_id();

// The statistics state of a first start: a new install id, on, first seen
// at `now`, no ping yet.
StatsState fresh_stats_state(std::chrono::system_clock::time_point now);

// This desktop's system-proxy backend when its settings can be read, else
// none (a machine without the desktop's proxy settings).
tarvo_runtime::RegistryBackend* host_registry_if_usable();

}  // namespace pendra_service
