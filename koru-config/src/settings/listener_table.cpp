#include "settings/listener_table.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace koru_config::listener_table {

BuildError listener_context_error(std::string_view name, BuildError error) {
  return BuildError{fmt::format("listener '{}': {}", name, error.text)};
}

std::optional<BuildError> check_max_connections(std::uint64_t value) {
  if (value <= kMaxConnectionsLimit) return std::nullopt;
  return BuildError{fmt::format("max-connections exceeds the runtime maximum ({})", kMaxConnectionsLimit)};
}

koru_common::Result<void, BuildError> ListenerBook::claim(std::string_view name,
                                                          std::uint64_t max_connections,
                                                          std::uint16_t first_port,
                                                          std::span<const std::uint16_t> more_ports) {
  if (auto err = check_max_connections(max_connections))
    return koru_common::fail(listener_context_error(name, *err));

  std::vector<std::uint16_t> seen;
  const auto take = [&](std::uint16_t port) -> koru_common::Result<void, BuildError> {
    if (port == 0 || std::find(seen.begin(), seen.end(), port) != seen.end()) return {};
    seen.push_back(port);
    if (const auto owner = port_owners.find(port); owner != port_owners.end())
      return koru_common::fail(BuildError{
          fmt::format("port {} already used by listener '{}' (duplicate port)", port, owner->second)});
    port_owners.emplace(port, std::string(name));
    return {};
  };
  if (auto r = take(first_port); !r) return r;
  for (std::uint16_t p : more_ports)
    if (auto r = take(p); !r) return r;

  if (taken_names.contains(name))
    return koru_common::fail(
        BuildError{fmt::format("listener name '{}' already defined (duplicate name)", name)});
  taken_names.emplace(name);
  return {};
}

BuildError listener_listen_error(std::string_view entry_name, BuildError error) {
  return BuildError{fmt::format("listeners[{}].listen: {}", entry_name, error.text)};
}

BuildError listener_padding_scheme_error(std::string_view entry_name, std::string message) {
  return BuildError{fmt::format("listeners[{}].padding-scheme: {}", entry_name, message)};
}

}  // namespace koru_config::listener_table
