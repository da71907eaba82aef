#pragma once
// The six targets every graph holds without declaring them ("DIRECT",
// "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS", "PASS-RULE"), the placeholder
// bound for entries that failed to build, and the choice of the first member
// of the automatic "GLOBAL" selector.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <koru_common/adapter.hpp>
#include "graph/adapter_registry.hpp"
#include "graph/builtin_names.hpp"
#include "document/raw_config.hpp"
#include "proxies/proxy_parser.hpp"

namespace koru_config::builtin_targets {

bool is_builtin_name(std::string_view name) noexcept;  // exact bytes

// The name a built-in of this kind answers.
std::string_view builtin_name(koru_common::AdapterType kind) noexcept;

// Inserts the six built-ins, each wrapped in a MemberHandle. The direct kinds
// get the connect timeout and the shared resolver; they are built through the
// registered direct-outbound builder when there is one.
void insert_builtins(AdapterRegistry& registry, std::optional<std::uint64_t> connect_timeout_seconds,
                     const proxy_parser::SharedResolver& resolver);

// The target of the last "MATCH,<target>" rule line, trimmed (may be empty).
std::optional<std::string> final_match_target(const RawConfig& config);
// False for a built-in name or a reserved word in any letter case; else true when bound to a kind other than
// Rematch and Dns.
bool is_usable_default(std::string_view name, const AdapterRegistry& registry);
// The first usable of: the final MATCH target, the group names, the proxy names.
std::optional<std::string> global_default_member(const RawConfig& config, const AdapterRegistry& registry);

}  // namespace koru_config::builtin_targets
