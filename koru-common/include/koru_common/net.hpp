#pragma once
// Host names and address texts: the small pure checks that every inbound,
// the pre-handling of metadata, the sniffers and the resolver path share, so
// that a name accepted in one place is accepted everywhere.

#include <optional>
#include <string_view>

#include "koru_common/metadata.hpp"

namespace koru_common::net {

// An IPv4 address in dotted-decimal form, an IPv6 address in standard text
// form, or either in square brackets. No port, zone suffix or blanks.
std::optional<IpAddr> parse_ip_literal(std::string_view text) noexcept;

// True for an IP literal (bare or bracketed) or a well-formed DNS name: at
// most 253 bytes after dropping one trailing dot, labels of 1 to 63 ASCII
// letters, digits, "-" or "_", and not made of digits and dots only.
bool is_valid_host(std::string_view text) noexcept;

// "1.2.3.4:80", "[::1]:53" or "::1:53" (split at the last colon); the port is
// an optional "+" and decimal digits up to 65535. Names give none.
std::optional<SocketAddr> parse_socket_addr_text(std::string_view text) noexcept;

}  // namespace koru_common::net
