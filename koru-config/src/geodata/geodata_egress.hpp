#pragma once
// The target a geodata download goes out through, chosen by name: one of the
// six built-in targets or a proxy or group of the adapter map.
//
//   auto target = koru_config::resolve_egress_target(name, adapters);
//   if (!target) { /* warn and fall back */ }
//   else if (target->rejects()) { /* the download is not made */ }
//
// The caller hands the name trimmed and not empty; the lookup logs nothing
// and never fails.

#include <optional>
#include <string_view>

#include <koru_common/adapter.hpp>
#include "graph/adapter_registry.hpp"

namespace koru_config {

struct EgressTarget {
  enum class Kind { PassThrough, Rejecting, Adapter };

  Kind kind = Kind::PassThrough;
  // The canonical upper-case name of a built-in ("DIRECT", "PASS", "PASS-RULE",
  // "COMPATIBLE", "REJECT", "REJECT-DROP"); empty for an adapter.
  std::string_view builtin;
  // A shared reference to the map's adapter; null for a built-in.
  koru_common::AdapterPtr adapter;

  bool rejects() const noexcept { return kind == Kind::Rejecting; }
  bool is_builtin() const noexcept { return kind != Kind::Adapter; }
};

// The first that matches: a built-in name written exactly, a key of
// `adapters` (exact bytes), a built-in name in any ASCII letter case; else
// none. The map is left unchanged.
std::optional<EgressTarget> resolve_egress_target(std::string_view name, const AdapterRegistry& adapters);

}  // namespace koru_config
