#pragma once
// The adapter's default route: the system's IPv4 default routes are captured
// once, the two halves of the address space (0.0.0.0/1 and 128.0.0.0/1) are
// routed through the adapter beside them, and on the way back exactly those
// two are removed and the captured routes put back with "ip route replace".
// Every change is an iproute2 command run through the CommandRunner; the
// manager's lock guards its lists alone and is never held while one runs.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarvo_tunnel/command_runner.hpp"

namespace tarvo_tunnel {

inline constexpr std::string_view kIpProgram = "/usr/sbin/ip";
// The two routes that together cover the IPv4 space and win over any default
// route by their longer prefix.
inline constexpr std::string_view kSplitDefaultRoutes[] = {"0.0.0.0/1", "128.0.0.0/1"};

class RouteManager {
 public:
  RouteManager(std::shared_ptr<CommandRunner> runner, std::string device)
      : runner_(std::move(runner)), device_(std::move(device)) {}

  // Captures the default routes unless a capture is saved (even an empty one),
  // then adds the split routes via `gateway` on the device. When one cannot be
  // added, those this call added are removed again, the saved routes put back,
  // and the failure returned. A failed capture adds nothing.
  asio::awaitable<TunResult<void>> install_default_route(std::string gateway);
  // Removes the routes that install added, and nothing else; with none added
  // it runs nothing. On a failure the saved routes are put back and the first
  // failure returned.
  asio::awaitable<TunResult<void>> remove_default_route();
  // Puts each saved route back, in order; the first failure ends the restore
  // and keeps the whole list for the next one. A complete restore of a
  // non-empty list forgets it, so that the next install captures afresh.
  asio::awaitable<TunResult<void>> restore_default_routes();

  // Absent until a capture; the captured routes, one per line.
  std::optional<std::vector<std::string>> saved_default_routes() const;

 private:
  struct Added {
    std::string destination;
    std::string gateway;
  };
  asio::awaitable<TunResult<std::string>> ip(std::vector<std::string> args);
  asio::awaitable<TunResult<void>> delete_routes(std::vector<Added> routes);

  std::shared_ptr<CommandRunner> runner_;
  std::string device_;
  mutable std::mutex mu_;
  std::optional<std::vector<std::string>> saved_;
  std::vector<Added> added_;
};

// The routes of an "ip -4 route show" listing, one per entry: lines trimmed,
// empty ones skipped, the "nexthop" lines of a multipath route joined to it.
std::vector<std::string> route_listing_entries(std::string_view listing);
// The arguments that put a listed route back ("replace" and the entry's
// words), without the words a listing shows but a change does not take
// ("linkdown", "dead", "offload", "trap").
std::vector<std::string> replace_arguments(std::string_view entry);

}  // namespace tarvo_tunnel
