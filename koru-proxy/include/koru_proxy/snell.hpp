#pragma once
// The option record of a Snell outbound, as the configuration reader hands it
// to the builder: the server, the PSK, the version (with v6's mode), the
// obfuscation and connection reuse. Checked values only; the builder checks
// what the versions exclude. The protocol itself lives in src/snell/; its
// session stream, which tests also serve with, is koru_proxy/snell/stream.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace koru_proxy {

enum class SnellObfsMode : std::uint8_t { Off, Http, Tls };
struct SnellObfs {
  SnellObfsMode mode = SnellObfsMode::Off;
  std::string host;  // set for Http and Tls
};
enum class SnellVersion : std::uint8_t { V3, V4, V5, V6 };
enum class SnellV6Mode : std::uint8_t { Default, Unshaped, UnsafeRaw };

struct SnellOptions {
  std::string server;
  std::uint16_t port = 0;
  std::string psk;
  SnellObfs obfs;
  SnellVersion version = SnellVersion::V4;
  bool udp = false;
  bool reuse = false;
  std::optional<SnellV6Mode> v6_mode;  // only with V6
};

std::string_view to_string(SnellObfsMode v) noexcept;  // "off", "http", "tls"
std::string_view to_string(SnellVersion v) noexcept;   // "v3" .. "v6"
std::string_view to_string(SnellV6Mode v) noexcept;    // "default", "unshaped", "unsafe-raw"

}  // namespace koru_proxy
