#pragma once
// The server name a TLS client announces in its first flight.

#include <cstdint>
#include <optional>
#include <span>

#include "koru_common/compact_text.hpp"

namespace koru_common::sniffer {

// The lower-cased server name of a TLS ClientHello that arrives whole in the
// first record of `data`, or none (not a ClientHello, cut short, split over
// records, no server_name extension, or an invalid name).
std::optional<CompactText> tls_client_hello_sni(std::span<const std::uint8_t> data);

// The first host_name entry of a server_name extension body, validated and
// lower-cased; none when that entry is invalid or missing.
std::optional<CompactText> parse_server_name_list(std::span<const std::uint8_t> data);

}  // namespace koru_common::sniffer
