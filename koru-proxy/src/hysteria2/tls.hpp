#pragma once
// The TLS and QUIC configuration of one Hysteria2 connection attempt: a
// BoringSSL client context with the certificate check the options ask for
// (a SHA-256 pin, none, or the built-in roots with the deny list) and the
// ngtcp2 settings and transport parameters: ALPN h3, 30 s idle timeout,
// flow-control windows scaled to the machine's memory, 1024 streams each
// way, DATAGRAM frames, BBRv2, 1452-byte payloads, path MTU discovery, no
// GREASE.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <openssl/ssl.h>

#include <koru_common/result.hpp>

#include "hysteria2/client_config.hpp"
#include "hysteria2/error.hpp"

namespace koru_proxy::hysteria2 {

inline constexpr std::string_view kTlsTarget = "koru_proxy::hysteria2::tls";
inline constexpr std::uint64_t kMiB = 1048576;

// The flow-control windows of a connection.
struct QuicWindows {
  std::uint64_t max_connection;   // ceiling of the connection window (C)
  std::uint64_t max_stream;       // ceiling of one stream's window (S)
  std::uint64_t initial_stream;   // initial max stream data, all three kinds
  std::uint64_t initial_connection;  // initial max data
};

// The windows for `config` on a machine with `total_memory` bytes (none:
// unknown). Logs the scaled ceiling at debug level below 384 MiB.
QuicWindows quic_windows(const ClientConfig& config, std::optional<std::uint64_t> total_memory);

// MemTotal of a /proc/meminfo text in bytes; none when the line is missing,
// unparsable or too large.
std::optional<std::uint64_t> parse_meminfo(std::string_view text);
// The machine's total memory, read from /proc/meminfo once per process.
std::optional<std::uint64_t> total_memory();

// The 32-byte pin of a "fingerprint" text: trimmed, an optional "sha256=" or
// "SHA256=" prefix, tabs, spaces, line ends and colons removed, then exactly
// 64 hexadecimal digits. Config "pin-sha256/fingerprint must be a SHA-256
// hex digest" otherwise.
koru_common::Result<std::array<std::uint8_t, 32>, Hysteria2Error> fingerprint_pin(std::string_view text);

struct QuicConfig {
  bssl::UniquePtr<SSL_CTX> tls;
  std::vector<std::string> alpn;
  ngtcp2_settings settings;  // initial_ts, log and random context are the driver's
  ngtcp2_transport_params params;
  std::size_t datagram_recv_queue = 1024;
  std::size_t datagram_send_queue = 1024;
};

// Builds the configuration of one connection attempt. `additional_roots`
// (DER) are trusted after the built-in roots when the roots check applies.
koru_common::Result<QuicConfig, Hysteria2Error> build_quic_config(
    const ClientConfig& config, const std::vector<std::vector<std::uint8_t>>& additional_roots = {});

}  // namespace koru_proxy::hysteria2
