#pragma once
// The engine: the one door between the application and the core. It starts
// the embedded core from a compiled YAML document (or the Xray child for a
// node), proves the local listener ready, and stops either back end.
//
//   tarvo_engine::Engine engine(runtime.executor());
//   auto endpoint = co_await start_embedded_engine(engine, yaml, StartReason::InitialStart);
//   ...
//   co_await stop_engine(engine);
//
// A start or a stop has the engine to itself (the caller holds its lock).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_tunnel/conn_table.hpp>
#include <tarvo_node/node.hpp>

#include "tarvo_engine/error.hpp"
#include "tarvo_engine/state.hpp"

namespace koru_tunnel::tunnel {
class Tunnel;
}
namespace koru_core {
class Core;
}

namespace tarvo_engine::intelligence {
struct AiClient;
class NodeTable;
class IntelligenceService;
class ProbeStore;
}  // namespace tarvo_engine::intelligence

namespace tarvo_engine {

inline constexpr std::string_view kEngineTarget = "tarvo_engine::engine";

struct EngineEndpoint {
  std::string protocol;  // "SOCKS5"
  std::string address;   // "127.0.0.1:17890"
  static EngineEndpoint make(std::string_view protocol, const asio::ip::tcp::endpoint& at);
};

using EngineResult = koru_common::Result<EngineEndpoint, EngineError>;

// The waits of a start and a stop; tests shorten them.
struct EngineLimits {
  std::chrono::milliseconds loader_wait{60'000};
  std::chrono::milliseconds probe_connect{3'000};
  std::chrono::milliseconds probe_read{3'000};
  std::chrono::milliseconds listener_exit_wait{2'000};
  std::chrono::milliseconds tun_pause{300};
  std::chrono::milliseconds tun_ready{30'000};
  std::chrono::milliseconds xray_ready{10'000};
  std::chrono::milliseconds xray_attempt{300};
  std::chrono::milliseconds xray_pause{200};
  std::uint16_t default_port = 17890;
};

// Certificate pins by "node id|server name", with the instant each was taken.
struct CertPinCache {
  std::mutex mu;
  std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>, std::less<>> entries;
  // The caller holds `mu`. Fresh: from the stored instant to `now` is less
  // than `max_age` (and `now` is not before it).
  std::optional<std::string> get_fresh(std::string_view key, std::chrono::steady_clock::time_point now,
                                       std::chrono::steady_clock::duration max_age) const;
};

class XrayService;

struct XrayBackend {
  std::filesystem::path xray_path;
  std::filesystem::path work_dir;
  std::unique_ptr<XrayService> service;
  std::uint16_t port = 0;
  std::filesystem::path config_file;  // removed when the back end goes
  static std::filesystem::path config_path(const XrayBackend& backend, std::string_view node_id);
  XrayBackend();
  XrayBackend(XrayBackend&&) noexcept;
  XrayBackend& operator=(XrayBackend&&) noexcept;
  ~XrayBackend();

 private:
  void release() noexcept;
};

namespace detail {
struct ConfigLoad;  // the load the config-loader thread runs
}  // namespace detail
namespace config_loader {
class LiveLoaders;
}  // namespace config_loader

// The JSON form of one live connection in the engine's listing: "id",
// "metadata" {"host", "destinationHost", "destinationIP", "destinationPort"},
// "upload", "download", "start" (Unix seconds), "rule", "rulePayload",
// "chains".
nlohmann::json connection_json(const koru_tunnel::ConnSnapshot& snapshot);

struct StatusReport {
  std::string status;
  std::string listen_address;
  std::optional<std::string> last_error;
};

class Engine {
 public:
  explicit Engine(asio::any_io_executor ex);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool is_running() const;
  // One entry per live connection of the embedded core's tunnel (none with
  // the Xray back end or without a running core).
  std::vector<koru_tunnel::ConnSnapshot> connections() const;
  // The same, one JSON object each.
  nlohmann::json connections_json() const;
  // The name of the member the embedded core's group `group` hands new
  // connections to now; none without a running core or such a group.
  std::optional<std::string> group_member(std::string_view group) const;
  // Moves the engine to Failed first when the recorded Xray child has exited.
  StatusReport status_report();
  // Tells `watch` of every end of a Running back end that no stop asked for
  // (the Xray child exited, the core's listener ended) while the handle
  // lives; the engine's own watches find those ends as they happen.
  //   auto handle = engine.watch_backend_end([&](std::string_view why) { ... });
  EngineState::EndWatchHandle watch_backend_end(EndWatch watch) {
    return EngineState::watch_ends(state, std::move(watch));
  }
  // Upload and download totals: the tunnel's while the core runs, else the
  // engine's own pair.
  std::pair<std::uint64_t, std::uint64_t> traffic_totals() const;

  asio::any_io_executor executor;
  EngineStatePtr state = std::make_shared<EngineState>();
  std::shared_ptr<CertPinCache> pin_cache = std::make_shared<CertPinCache>();
  std::shared_ptr<std::array<std::atomic<std::uint64_t>, 2>> traffic =
      std::make_shared<std::array<std::atomic<std::uint64_t>, 2>>();
  // The final totals of the embedded core's closed connections, across its
  // runs: each start points the new tunnel's table here, and what the
  // connections of a stopped core leave stays until the application drains it.
  std::shared_ptr<koru_tunnel::ClosedTotals> closed_connections = std::make_shared<koru_tunnel::ClosedTotals>();
  // The intelligence it carries (tarvo_engine/intelligence.hpp): the AI
  // client, the node table the connect flow counts results in, the
  // intelligence service and the probe store. Each engine has its own.
  std::shared_ptr<intelligence::AiClient> ai_client;
  std::shared_ptr<intelligence::NodeTable> node_table;
  std::shared_ptr<intelligence::IntelligenceService> intelligence;
  std::shared_ptr<intelligence::ProbeStore> probe_store;
  EngineLimits limits;
  // The clock the limits' waits run on (the loader's answer, the pause after
  // a TUN device went).
  std::shared_ptr<koru_common::time::TimeSource> time = koru_common::time::steady_time_source();
  // How many of the runtime's I/O threads the core's connections are spread
  // over (0: every one the runtime has; the runtime has one per core unless
  // it was made with fewer).
  std::size_t io_threads = 0;
  std::optional<std::filesystem::path> data_folder;     // the core's data folder; none: in memory
  std::optional<std::filesystem::path> xray_work_root;  // parent of the private "tarvo-xray" folder
  std::shared_ptr<const detail::ConfigLoad> config_load;  // none: koru_config::load_config
  // The config-loader threads of this engine's starts that have not ended.
  std::shared_ptr<config_loader::LiveLoaders> live_loaders;

  // Written by a successful start, taken by the stop: the running core (its
  // listeners, DNS server, TUN and background tasks) and its tunnel.
  std::unique_ptr<koru_core::Core> core;
  std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel;
  std::optional<asio::ip::tcp::endpoint> listen_addr;
  std::optional<std::chrono::steady_clock::time_point> started_at;
  std::optional<XrayBackend> xray;
};

asio::awaitable<EngineResult> start_embedded_engine(Engine& engine, std::string_view yaml,
                                                    StartReason reason);
asio::awaitable<koru_common::Result<void, EngineError>> stop_engine(Engine& engine);
// `xray_location`: the executable or the folder holding it.
asio::awaitable<EngineResult> start_xray_engine(Engine& engine, std::filesystem::path xray_location,
                                                std::optional<std::string> pinned_digest,
                                                const tarvo_node::Node& node, std::string_view mode,
                                                std::uint16_t port, StartReason reason);

// The SHA-256 pin of the node's leaf certificate (lower-case hex) when it
// uses TLS without certificate checks; nothing for any other node. The
// limits of its steps and the pins' age run on `time` (null: the steady
// clock).
asio::awaitable<koru_common::Result<std::optional<std::string>, std::string>> tls_handshake_probe(
    std::shared_ptr<CertPinCache> cache, const tarvo_node::Node& node,
    std::shared_ptr<koru_common::time::TimeSource> time = nullptr);

}  // namespace tarvo_engine
