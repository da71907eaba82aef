#pragma once
// Lookups in the outbound graph: the control/resolver leaves, the place of a
// name or of the first member that carries traffic, and the by-name lookup
// handed to the rule-provider loading.
//
// The operations are templates over the shared adapter handle: they ask an
// adapter only for `adapter_type()` (an enumeration with `Rematch` and `Dns`)
// and `rematch_target()` (an optional), so they work with any handle that
// offers those two.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace koru_config::outbound_lookup {

// A control/resolver leaf routes or resolves instead of carrying traffic: a
// rematch node (it answers a rematch target) or a DNS outbound.
template <class Handle>
bool is_control_leaf(const Handle& adapter) {
  if (adapter->rematch_target().has_value()) return true;
  using Kind = std::remove_cvref_t<decltype(adapter->adapter_type())>;
  return adapter->adapter_type() == Kind::Dns;
}

// The first control/resolver leaf of [it, end), or none. `it` is left just
// behind the leaf returned, or at `end`.
template <class It>
auto find_adapter_by_kind(It& it, It end) -> std::optional<std::remove_cvref_t<decltype(*it)>> {
  while (it != end) {
    const auto& adapter = *it;
    ++it;
    if (is_control_leaf(adapter)) return adapter;
  }
  return std::nullopt;
}

struct Position {
  bool found = false;
  std::size_t position = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// Place of the first name equal to `name` (byte for byte). Not found leaves
// `it` at `end`; found leaves it just behind the match.
template <class It>
Position position_of_name(It& it, It end, std::string_view name) {
  for (std::size_t i = 0; it != end; ++i) {
    const bool hit = std::string_view(*it) == name;
    ++it;
    if (hit) return {true, i};
  }
  return {};
}

// Place of the first name that the table holds and whose outbound is neither
// a Rematch nor a Dns outbound; names the table does not hold and names of
// such outbounds are passed over, but counted.
template <class It, class Table>
Position position_of_non_leaf_member(It& it, It end, const Table& table) {
  for (std::size_t i = 0; it != end; ++i) {
    const auto found = table.find(std::string(std::string_view(*it)));
    ++it;
    if (found == table.end()) continue;
    const auto& adapter = found->second;
    using Kind = std::remove_cvref_t<decltype(adapter->adapter_type())>;
    const auto kind = adapter->adapter_type();
    if (kind != Kind::Rematch && kind != Kind::Dns) return {true, i};
  }
  return {};
}

// The outbound lookup handed to the rule-provider loading: a callable that
// keeps a reference to the table and answers a new shared handle for exactly
// `name`, or none. The table must outlive the callable and not change while
// it is used.
template <class Table>
auto lookup_adapter_by_name(const Table& table) {
  using Handle = typename Table::mapped_type;
  return [&table](std::string_view name) -> std::optional<Handle> {
    const auto it = table.find(std::string(name));
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace koru_config::outbound_lookup
