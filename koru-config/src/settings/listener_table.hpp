#pragma once
// The listener table of one load: the max-connections limit, the ports and
// names taken so far, the registration that checks them in order, and the
// texts of the per-entry listener errors.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <koru_common/result.hpp>
#include "document/blocks/listener_entry.hpp"
#include <koru_config/listener_record.hpp>

namespace koru_config::listener_table {

// The error of the listener table and of the per-entry listener checks; its
// text is final.
struct BuildError {
  std::string text;
  const std::string& message() const noexcept { return text; }
  const std::string& to_string() const noexcept { return text; }
  friend bool operator==(const BuildError&, const BuildError&) = default;
};

// "listener '{name}': {error}"
BuildError listener_context_error(std::string_view name, BuildError error);

// 2^61 - 1: the largest max-connections value the runtime accepts.
inline constexpr std::uint64_t kMaxConnectionsLimit = (std::uint64_t{1} << 61) - 1;

// "max-connections exceeds the runtime maximum (2305843009213693951)" for a
// value above the limit; the caller wraps it as it needs.
std::optional<BuildError> check_max_connections(std::uint64_t value);

// The ports and names taken so far by one listener build.
struct ListenerBook {
  std::map<std::uint16_t, std::string> port_owners;
  std::set<std::string, std::less<>> taken_names;

  // The checks of one registration, in order: max-connections, every port
  // (0 and repeats within the call skipped; owners recorded as they pass),
  // the name.
  koru_common::Result<void, BuildError> claim(std::string_view name, std::uint64_t max_connections,
                                              std::uint16_t first_port,
                                              std::span<const std::uint16_t> more_ports);
};

// The state of one listener build; filled only through register_listener.
template <class Kind, class Route>
struct ListenerTable {
  ListenerBook book;
  std::vector<ListenerRecord<Kind, Route>> entries;
};

// Registers one listener: the max-connections value against the runtime
// maximum ("listener '{}': ..."), the ports against earlier owners, the name
// against earlier names; then appends the entry. On failure the kind and the
// route are dropped.
template <class Kind, class Route>
koru_common::Result<void, BuildError> register_listener(
    ListenerTable<Kind, Route>& table, std::string_view name, std::type_identity_t<Kind> kind,
    std::string_view listen, std::uint16_t port, std::uint64_t max_connections,
    std::optional<std::type_identity_t<Route>> special_route, std::optional<std::uint32_t> routing_mark,
    std::span<const std::uint16_t> more_ports = {}) {
  if (auto claimed = table.book.claim(name, max_connections, port, more_ports); !claimed)
    return koru_common::fail(std::move(claimed.error()));
  table.entries.push_back(ListenerRecord<Kind, Route>{std::string(name), std::string(listen), port,
                                                      max_connections, std::move(kind),
                                                      std::move(special_route), routing_mark});
  return {};
}

// "listeners[{name}].listen: {error}"
BuildError listener_listen_error(std::string_view entry_name, BuildError error);
// "listeners[{name}].padding-scheme: {message}"
BuildError listener_padding_scheme_error(std::string_view entry_name, std::string message);
inline BuildError listener_listen_error(const RawListener& entry, BuildError error) {
  return listener_listen_error(entry.name, std::move(error));
}
inline BuildError listener_padding_scheme_error(const RawListener& entry, std::string message) {
  return listener_padding_scheme_error(entry.name, std::move(message));
}

}  // namespace koru_config::listener_table
