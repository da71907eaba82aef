#pragma once
// The host a client names in its first flight: the server name of a TLS
// ClientHello, or the Host header of a plain HTTP request.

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

// The host of the Host header of an HTTP/1.x request head at the start of
// `data` (up to 32 header lines; a head cut short is read as far as it goes):
// without port or IPv6 brackets, validated and lower-cased. None for a
// malformed head, more than 32 header lines, two Host headers, or an invalid
// host.
std::optional<CompactText> sniff_http_host(std::span<const std::uint8_t> data);

// Whether `data` is the start of a TLS handshake record that has not fully
// arrived: a lone byte 22, or 22, 3 with less than the 5-byte header plus the
// record length of bytes 3 and 4. Anything else needs no more bytes.
bool tls_record_incomplete(std::span<const std::uint8_t> data) noexcept;

}  // namespace koru_common::sniffer
