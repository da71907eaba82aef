#pragma once
// The option record of a Hysteria2 outbound, as the configuration reader
// hands it to the builder. Checked values only; every check and default is
// the reader's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace koru_proxy {

enum class Hysteria2ObfsKind : std::uint8_t { None, Salamander, Gecko };
struct Hysteria2Obfs {
  Hysteria2ObfsKind kind = Hysteria2ObfsKind::None;
  std::uint16_t min_packet_size = 0;  // gecko; 0: not given
  std::uint16_t max_packet_size = 0;
};
struct HopInterval {
  std::uint64_t min_seconds = 0;
  std::uint64_t max_seconds = 0;
};

struct Hysteria2Options {
  std::string server;
  std::uint16_t port = 0;
  std::optional<std::string> ports;
  std::string password;
  std::optional<std::string> sni;
  bool skip_cert_verify = false;
  bool udp = true;
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  Hysteria2Obfs obfs;
  std::optional<std::string> obfs_password;
  std::optional<HopInterval> hop_interval;
  std::optional<std::string> fingerprint;
  bool fast_open = true;
  std::optional<std::uint64_t> initial_stream_receive_window;
  std::optional<std::uint64_t> max_stream_receive_window;
  std::optional<std::uint64_t> initial_connection_receive_window;
  std::optional<std::uint64_t> max_connection_receive_window;
  std::optional<std::uint64_t> quic_connections;  // 1 to 8
};

std::string_view to_string(Hysteria2ObfsKind v) noexcept;  // "none", "salamander", "gecko"

}  // namespace koru_proxy
