#pragma once
// How traffic reaches the engine, whether TUN can work here, and the two
// controllers that switch the system proxy and the own TUN adapter, with one
// error type. The application decides when to call them; nothing here runs
// on its own.
//
//   auto tun = tarvo_runtime::probe_tun_support();
//   auto proxy = tarvo_runtime::make_system_proxy_controller();
//   auto runtime = tarvo_runtime::TrafficRuntime::make(proxy, tun, app_state);
//   if (runtime.tun_selected) { if (auto on = runtime.tun->activate(); !on) ... }

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <koru_common/result.hpp>
#include <tarvo_tunnel/tun_backend.hpp>

#include "tarvo_runtime/registry.hpp"
#include "tarvo_runtime/traffic_config.hpp"
#include "tarvo_runtime/traffic_error.hpp"

namespace tarvo_runtime {

template <class T>
using TrafficResult = koru_common::Result<T, TrafficError>;

struct SystemProxyStatus {
  bool enabled = false;  // the system proxy is on
  bool owned = false;    // and it is ours
  friend bool operator==(const SystemProxyStatus&, const SystemProxyStatus&) = default;
};

// The system proxy switched under one lock (taken for the whole of each
// operation, before the saved-settings slot's own); errors of kind
// SystemProxyFailed.
class SystemProxyController {
 public:
  virtual ~SystemProxyController() = default;
  virtual TrafficResult<void> enable(const std::string& address) = 0;
  // Gives the proxy back only when it is ours.
  virtual TrafficResult<void> disable_if_owned() = 0;
  virtual TrafficResult<SystemProxyStatus> status() = 0;
  // Gives the proxy back as far as our restore does.
  virtual TrafficResult<void> restore() = 0;
};

// On this machine's registry, or on `registry` (which outlives the
// controller), with a saved-settings slot of its own.
std::shared_ptr<SystemProxyController> make_system_proxy_controller();
std::shared_ptr<SystemProxyController> make_system_proxy_controller(RegistryBackend& registry);

enum class TunState : std::uint8_t {
  Unavailable = 0,  // set only at start: no TUN driver
  Creating = 1,
  Inactive = 2,  // no adapter, or created but not started
  Starting = 3,
  Running = 4,
  Stopping = 5,
  Failed = 6,
};

// The adapter's state as the controller mirrors it.
TunState tun_state_of(tarvo_tunnel::AdapterState state) noexcept;

struct TunStatusReport {
  std::string state;  // the adapter state's name: "inactive", "creating", "created", ...
  std::optional<std::string> driver_version;
  std::optional<std::string> adapter_name;
  bool library_loaded = false;
  friend bool operator==(const TunStatusReport&, const TunStatusReport&) = default;
};

// The own TUN adapter. Each operation runs the adapter's work to its end on
// the calling thread, on a single-threaded executor of the thread's own: it
// must not be called from a task that runs on such an executor.
class TunController {
 public:
  virtual ~TunController() = default;
  virtual TunState state() const = 0;
  virtual bool is_available() const = 0;
  // Creates and starts the adapter.
  virtual TrafficResult<void> activate() = 0;
  virtual TrafficResult<void> stop() = 0;
  virtual TrafficResult<void> destroy() = 0;
  virtual TrafficResult<TunStatusReport> status() = 0;
};

// A controller of `backend`: Inactive when its driver is there, else
// Unavailable for good.
std::shared_ptr<TunController> make_tun_controller(std::shared_ptr<tarvo_tunnel::TunBackend> backend);
// The controller of this machine's own adapter. Never fails.
std::shared_ptr<TunController> probe_tun_support();

// Built once at start and kept by the application service.
struct TrafficRuntime {
  std::string proxy_addr = "127.0.0.1:17890";
  std::filesystem::path config_path;
  std::shared_ptr<SystemProxyController> system_proxy;
  std::shared_ptr<TunController> tun;
  std::shared_ptr<void> app_state;  // the application's, only kept here
  bool tun_selected = false;
  TrafficMode traffic_mode = TrafficMode::SystemProxy;
  ProxyStrategy proxy_strategy = ProxyStrategy::Rule;
  std::array<std::uint8_t, 5> service_bytes{};  // the application service's to use

  // Reads the traffic configuration at `config_path` (by default the data
  // folder's); any failure gives the defaults. Never fails.
  static TrafficRuntime make(std::shared_ptr<SystemProxyController> system_proxy, std::shared_ptr<TunController> tun,
                             std::shared_ptr<void> app_state,
                             std::filesystem::path config_path = TrafficConfig::default_path());
};

}  // namespace tarvo_runtime
