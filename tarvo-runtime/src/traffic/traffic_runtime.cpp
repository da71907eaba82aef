#include "tarvo_runtime/traffic.hpp"

namespace tarvo_runtime {

TrafficRuntime TrafficRuntime::make(std::shared_ptr<SystemProxyController> system_proxy,
                                    std::shared_ptr<TunController> tun, std::shared_ptr<void> app_state,
                                    std::filesystem::path config_path) {
  TrafficRuntime out;
  out.config_path = std::move(config_path);
  out.system_proxy = std::move(system_proxy);
  out.tun = std::move(tun);
  out.app_state = std::move(app_state);
  // A damaged or unreadable file stays as it is and gives the defaults.
  const TrafficConfig config = TrafficConfig::load_from(out.config_path).value_or(TrafficConfig{});
  out.traffic_mode = config.traffic_mode;
  out.proxy_strategy = config.proxy_strategy;
  out.tun_selected = config.traffic_mode == TrafficMode::Tun;
  return out;
}

}  // namespace tarvo_runtime
