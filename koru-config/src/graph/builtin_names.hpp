#pragma once
// The six targets every graph holds without declaring them, in insertion
// order, with what each does to a connection. Every check of a built-in name
// reads this one table.

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include <koru_common/adapter.hpp>

namespace koru_config::builtin_names {

struct Builtin {
  std::string_view name;
  koru_common::AdapterType kind;
  bool rejects;            // REJECT, REJECT-DROP: nothing goes out
  bool carries_transport;  // DIRECT, COMPATIBLE: dials the target itself
};

inline constexpr std::array<Builtin, 6> kBuiltins{{
    {"DIRECT", koru_common::AdapterType::Direct, false, true},
    {"REJECT", koru_common::AdapterType::Reject, true, false},
    {"REJECT-DROP", koru_common::AdapterType::RejectDrop, true, false},
    {"COMPATIBLE", koru_common::AdapterType::Compatible, false, true},
    {"PASS", koru_common::AdapterType::Pass, false, false},
    {"PASS-RULE", koru_common::AdapterType::PassRule, false, false},
}};

// Names that are never a usable default member although they are not all
// built-ins: the built-ins plus the rule words "BLOCK" and "GLOBAL".
inline constexpr std::array<std::string_view, 2> kReservedWords{"BLOCK", "GLOBAL"};

// The built-in written with exactly these bytes.
inline const Builtin* find_exact(std::string_view name) noexcept {
  const auto* it =
      std::find_if(kBuiltins.begin(), kBuiltins.end(), [&](const Builtin& b) { return b.name == name; });
  return it == kBuiltins.end() ? nullptr : it;
}

// Whether a rule may name `name` without a proxy or group of that name: the
// built-ins and "GLOBAL" (exact bytes).
inline bool is_rule_word(std::string_view name) noexcept {
  return find_exact(name) != nullptr || name == "GLOBAL";
}

}  // namespace koru_config::builtin_names
