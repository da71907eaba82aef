#pragma once
// The adapter's state machine over a platform driver and its route manager.

#include <memory>

#include "adapter/driver.hpp"
#include "route/route_manager.hpp"
#include "tarvo_tunnel/tun_backend.hpp"

namespace tarvo_tunnel {

std::shared_ptr<TunBackend> make_adapter(std::shared_ptr<AdapterDriver> driver,
                                         std::shared_ptr<RouteManager> routes);

}  // namespace tarvo_tunnel
