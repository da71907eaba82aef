/*
 * Resolves a target name in three passes, so that an adapter whose key differs from a built-in
 * name only in letter case can still be reached by its own spelling.
 */
#include <array>
#include <koru_common/unicode_text.hpp>
#include "geodata/geodata_egress.hpp"
#include "graph/builtin_names.hpp"

namespace koru_config {

namespace {

EgressTarget builtin_target(const builtin_names::Builtin& builtin) {
  return EgressTarget{builtin.rejects ? EgressTarget::Kind::Rejecting : EgressTarget::Kind::PassThrough,
                      builtin.name, nullptr};
}

}  // namespace

std::optional<EgressTarget> resolve_egress_target(std::string_view name, const AdapterRegistry& adapters) {
  for (const auto& builtin : builtin_names::kBuiltins) {
    if (name == builtin.name) return builtin_target(builtin);
  }
  if (!adapters.empty()) {
    if (const auto it = adapters.find(name); it != adapters.end()) {
      return EgressTarget{EgressTarget::Kind::Adapter, {}, it->second};
    }
  }
  // With an adapter keyed "direct", the name "direct" has returned it above, while "Direct" gets
  // here and yields the built-in DIRECT.
  for (const auto& builtin : builtin_names::kBuiltins) {
    if (koru_common::unicode_text::iequals_ascii(name, builtin.name)) return builtin_target(builtin);
  }
  return std::nullopt;
}

}  // namespace koru_config
