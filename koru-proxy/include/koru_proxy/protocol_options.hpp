#pragma once
// One option record per outbound protocol, as the configuration reader hands
// it to the protocol's builder: server, credentials, and the protocol's own
// switches, with the transport chain and multiplexing where the protocol has
// them. The records hold checked values only; every check and default is the
// reader's.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <koru_proxy/mux_options.hpp>
#include <koru_proxy/sip003.hpp>
#include <koru_proxy/transport_chain.hpp>

namespace koru_proxy {

struct ShadowsocksOptions {
  std::string server;
  std::uint16_t port = 0;
  std::string password;
  std::string cipher;
  bool udp = false;
  std::optional<std::string> plugin;
  std::optional<std::string> plugin_opts;
  // What an external plugin carries ("plugin-mode").
  sip003::Mode plugin_mode = sip003::Mode::TcpOnly;
  std::optional<std::string> client_fingerprint;
  std::optional<MuxOptions> mux;
};

struct TrojanOptions {
  std::string server;
  std::uint16_t port = 0;
  std::string password;
  std::string sni;
  bool skip_cert_verify = false;
  bool udp = false;
  std::optional<MuxOptions> mux;
};

struct Credentials {
  std::string username;
  std::string password;
};

struct HttpOptions {
  std::string server;
  std::uint16_t port = 0;
  std::optional<Credentials> credentials;
  bool tls = false;
  bool skip_cert_verify = false;
  HeaderList headers;
};

struct Socks5Options {
  std::string server;
  std::uint16_t port = 0;
  std::optional<Credentials> credentials;
  bool tls = false;
  bool skip_cert_verify = false;
  bool udp = false;
};

// A parsed VLESS encryption setting (mlkem768x25519plus.<mode>.<rtt>[.parts]).
struct VlessEncryption {
  std::string mode;                             // "native", "xorpub" or "random"
  bool zero_rtt = false;                        // "0rtt" (true) or "1rtt"
  std::vector<std::string> paddings;            // parts shorter than 20 characters
  std::vector<std::vector<std::uint8_t>> keys;  // 1184-byte ML-KEM-768 or 32-byte X25519 keys
};

struct VlessOptions {
  std::string server;
  std::uint16_t port = 0;
  std::array<std::uint8_t, 16> uuid{};
  bool vision = false;
  bool udp = false;
  TransportChain chain;
  std::shared_ptr<const VlessEncryption> encryption;  // none: no encryption
  std::optional<MuxOptions> mux;
};

enum class VmessCipher : std::uint8_t { Aes128Gcm = 0, Chacha20Poly1305 = 1, None = 2 };

struct VmessOptions {
  std::string server;
  std::uint16_t port = 0;
  std::array<std::uint8_t, 16> uuid{};
  VmessCipher cipher = VmessCipher::Aes128Gcm;
  bool udp = false;
  TransportChain chain;
  std::optional<MuxOptions> mux;
};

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

struct AnyTlsOptions {
  std::string server;
  std::uint16_t port = 0;
  std::string password;
  std::vector<std::string> alpn;
  std::optional<std::string> sni;
  bool skip_cert_verify = false;
  std::optional<std::string> fingerprint;
  std::optional<std::string> name_cert_verify;
  std::optional<std::string> client_fingerprint;
  bool udp = false;
};

std::string_view to_string(VmessCipher v) noexcept;        // "aes-128-gcm", "chacha20-poly1305", "none"
std::string_view to_string(SnellObfsMode v) noexcept;      // "off", "http", "tls"
std::string_view to_string(SnellVersion v) noexcept;       // "v3" .. "v6"
std::string_view to_string(SnellV6Mode v) noexcept;        // "default", "unshaped", "unsafe-raw"
std::string_view to_string(Hysteria2ObfsKind v) noexcept;  // "none", "salamander", "gecko"

}  // namespace koru_proxy
