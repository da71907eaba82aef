#include <array>
#include <koru_common/unicode_text.hpp>
#include "geodata/geodata_egress.hpp"

namespace koru_config {

namespace {

struct Builtin {
  std::string_view name;
  bool rejects;
};

constexpr std::array<Builtin, 6> kBuiltins{{{"DIRECT", false},
                                            {"PASS", false},
                                            {"PASS-RULE", false},
                                            {"COMPATIBLE", false},
                                            {"REJECT", true},
                                            {"REJECT-DROP", true}}};

EgressTarget builtin_target(const Builtin& builtin) {
  return EgressTarget{builtin.rejects ? EgressTarget::Kind::Rejecting : EgressTarget::Kind::PassThrough,
                      builtin.name, nullptr};
}

}  // namespace

std::optional<EgressTarget> resolve_egress_target(std::string_view name, const AdapterRegistry& adapters) {
  for (const auto& builtin : kBuiltins) {
    if (name == builtin.name) return builtin_target(builtin);
  }
  if (!adapters.empty()) {
    if (const auto it = adapters.find(name); it != adapters.end()) {
      return EgressTarget{EgressTarget::Kind::Adapter, {}, it->second};
    }
  }
  for (const auto& builtin : kBuiltins) {
    if (koru_common::unicode_text::iequals_ascii(name, builtin.name)) return builtin_target(builtin);
  }
  return std::nullopt;
}

}  // namespace koru_config
