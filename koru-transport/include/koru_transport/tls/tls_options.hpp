#pragma once
// TlsOptions: how a caller of the TLS front describes one TLS client. The
// layer (tls_layer.hpp) checks the record, copies what it needs and leaves
// the caller's record untouched.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <koru_common/time/clock.hpp>

namespace koru_transport::tls {

enum class TlsVersion : std::uint8_t { Tls12, Tls13 };

// The wire value of a version (0x0303, 0x0304).
std::uint16_t protocol_version(TlsVersion v) noexcept;

struct ClientCert {
  std::string cert_pem;
  std::string key_pem;
  friend bool operator==(const ClientCert&, const ClientCert&) = default;
};

// The REALITY settings of a node ("reality-opts").
struct RealityConfig {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 8> short_id{};
  // Whose date and time the token's timestamp carries; the protocol clock
  // (koru_common::protocol_now) when null.
  std::shared_ptr<koru_common::time::TimeSource> time;
  bool support_x25519mlkem768 = false;
};

struct TlsOptions {
  // ALPN protocol ids offered, in order.
  std::vector<std::string> alpn;
  // Extra trust anchors, each one DER certificate, beside the built-in roots.
  std::vector<std::vector<std::uint8_t>> additional_roots;
  // Sent as SNI and, unless verify_name is set, the name the certificate
  // must match. Required.
  std::optional<std::string> sni;
  // The name (or IP literal) to check the certificate against instead of sni.
  std::optional<std::string> verify_name;
  std::optional<ClientCert> client_cert;
  // ClientHello profile: "chrome", "firefox", "safari", "ios", "edge",
  // "android", "safari16", "chrome120", "firefox120", "random" (exact names).
  std::optional<std::string> client_fingerprint;
  // Colon-separated supported groups replacing the profile's list.
  std::optional<std::string> curves;
  // An ECHConfigList in its wire form.
  std::optional<std::vector<std::uint8_t>> ech_config_list;
  std::optional<RealityConfig> reality;
  bool skip_cert_verify = false;
  // SHA-256 of the DER of one certificate of the server's chain.
  std::optional<std::array<std::uint8_t, 32>> cert_pin;
  std::optional<TlsVersion> min_version;
  std::optional<TlsVersion> max_version;
  // The signature schemes (TLS code points) accepted from the server, in
  // the order the ClientHello offers them; empty: the library's own list.
  std::vector<std::uint16_t> verify_algorithms;
};

// "[::1]" -> "::1", "[1.2.3.4]" -> "1.2.3.4"; any other text (also
// "[example.com]" and "[]") unchanged.
std::string normalize_server_name(std::string_view name);

// True when `text` is, in full, an IPv4 or an IPv6 address.
bool is_ip_literal(std::string_view text);

}  // namespace koru_transport::tls
