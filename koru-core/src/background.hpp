#pragma once
// The core's background work: the UDP NAT table's sweeper, the health
// checks of groups that are not lazy and those of proxy providers with an
// enabled health check. Each runs as a task the core ends when it stops.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include <koru_common/adapter.hpp>
#include <koru_common/task.hpp>
#include <koru_config/runtime_config.hpp>

namespace koru_tunnel::tunnel {
class Tunnel;
}

namespace koru_core::background {

struct Started {
  // Each task with the name the core reports it by.
  std::vector<std::pair<std::string, koru_common::task::TaskPtr>> tasks;
  // What the tasks check and hold only weakly: kept while the core runs.
  std::vector<koru_common::AdapterPtr> held;
};

Started start(const koru_config::RuntimeConfig& config,
              const std::shared_ptr<koru_tunnel::tunnel::Tunnel>& tunnel, asio::any_io_executor executor);

}  // namespace koru_core::background
