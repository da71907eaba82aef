#pragma once
// The program's own TUN adapter: one device named "tarvo", addressed
// 10.0.0.1/24 with its DNS server at 10.0.0.1, and while it runs the IPv4
// default traffic routed through it (the system's default routes stay in
// place and are put back as they were captured when it stops).
//
//   auto adapter = tarvo_tunnel::make_tun_adapter();
//   if (adapter->is_available()) { auto st = co_await adapter->create(); ... }
//
//   state     create            start             stop              destroy
//   Inactive  -> Created/Failed invalid (Start)   no-op, status     stays Inactive
//   Creating  invalid (Create)  invalid (Start)   invalid (Stop)    releases, invalid (Destroy)
//   Created   no-op, status     -> Running/Failed invalid (Stop)    releases, -> Inactive
//   Starting  invalid (Create)  invalid (Start)   invalid (Stop)    releases, invalid (Destroy)
//   Running   no-op, status     no-op, status     -> Inactive/Failed releases, invalid (Destroy)
//   Stopping  invalid (Create)  invalid (Start)   invalid (Stop)    releases, invalid (Destroy)
//   Failed    -> Created/Failed invalid (Start)   invalid (Stop)    -> Inactive
//
// A start whose adapter was released while its routes were being set ends
// in Failed with the routes given back, never Running holding nothing.

#include <memory>
#include <optional>
#include <string>

#include "tarvo_tunnel/tun_backend.hpp"

namespace tarvo_tunnel {

// Never fails: without a usable TUN control device (`control_device`, by
// default the system's) the adapter reports itself unavailable and create
// fails with DriverMissing. Its commands run through a SystemCommandRunner.
std::shared_ptr<TunBackend> make_tun_adapter(std::optional<std::string> control_device = std::nullopt);

}  // namespace tarvo_tunnel
