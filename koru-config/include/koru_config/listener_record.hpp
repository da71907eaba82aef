#pragma once
// One registered inbound listener as the engine reads it: name, listen
// address, port, max-connections, the kind's settings, the routing override
// and the routing mark.

#include <cstdint>
#include <optional>
#include <string>

namespace koru_config {

template <class Kind, class Route>
struct ListenerRecord {
  std::string name;
  std::string listen;
  std::uint16_t port = 0;
  std::uint64_t max_connections = 0;
  Kind kind;
  std::optional<Route> special_route;
  std::optional<std::uint32_t> routing_mark;
};

}  // namespace koru_config
