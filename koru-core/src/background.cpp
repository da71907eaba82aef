#include "background.hpp"

#include <chrono>

#include <koru_config/providers.hpp>
#include <koru_config/routing_inputs.hpp>
#include <koru_proxy/groups.hpp>
#include <koru_tunnel/tunnel.hpp>
#include <koru_tunnel/udp.hpp>

namespace koru_core::background {

Started start(const koru_config::RuntimeConfig& config,
              const std::shared_ptr<koru_tunnel::tunnel::Tunnel>& tunnel, asio::any_io_executor executor) {
  Started started;
  auto& out = started.tasks;
  // Idle UDP sessions leave the NAT table after 60 s; the table is swept every 15 s.
  out.emplace_back("udp nat sweeper",
                   koru_common::task::spawn(executor, koru_tunnel::udp::nat_sweeper(
                                                          tunnel->nat_table(), std::chrono::seconds(60),
                                                          std::chrono::seconds(15), tunnel->time_source())));
  // Groups that are not lazy check their members at start and on every interval.
  std::vector<koru_common::AdapterPtr> outbounds;
  for (const auto& [name, adapter] : koru_config::routing_inputs(config).outbounds) outbounds.push_back(adapter);
  for (auto& task : koru_proxy::start_group_checks(outbounds, executor))
    out.emplace_back("group health checks", std::move(task));
  // Providers with an enabled health check probe their members every interval.
  started.held = koru_config::provider_health_checkers(config.proxy_providers);
  for (auto& task : koru_proxy::start_group_checks(started.held, executor))
    out.emplace_back("provider health checks", std::move(task));
  return started;
}

}  // namespace koru_core::background
