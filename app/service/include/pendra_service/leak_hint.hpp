#pragma once
// The one test of whether a host that went out directly points at the
// user's own network. The connection analysis (connection_quality.hpp), the
// connection listing, the diagnostics and the assistant all hint at leaks
// with it, so that a host counted as a leak in one place is one everywhere.
//
//   if (is_direct_leak(stat.rule, stat.host)) leaks.push_back(stat.host);

#include <string_view>

namespace pendra_service {

// A local host: an address in 10/8, 172.16/12, 192.168/16, 127/8,
// 169.254/16, ::1, fc00::/7 or fe80::/10 (bare, bracketed, with a zone
// suffix, or IPv4-mapped), the name "localhost" or a name ending in
// ".local" (any letter case, one trailing dot allowed).
bool is_private_host(std::string_view host) noexcept;

// The rule name "direct" in any letter case.
bool is_direct_rule(std::string_view rule) noexcept;

// A direct rule taken by a host that is not local.
bool is_direct_leak(std::string_view rule, std::string_view host) noexcept;

}  // namespace pendra_service
