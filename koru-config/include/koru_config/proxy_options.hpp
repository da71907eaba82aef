#pragma once
// The typed settings of one "proxies" entry, as the proxy parser hands them to
// the outbound that the entry's protocol builds: per-node dial options, TLS
// and stream-transport layers, multiplexing, and one record per protocol and
// special node. The records hold checked values only; every check and default
// is the parser's.
//
// `dump` gives a one-line text of a record for logs and tests; secrets
// (passwords, user ids, pre-shared keys, key material) appear in it only as
// their length, "<N bytes>".

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <koru_common/enums.hpp>
#include <koru_common/host_resolver.hpp>
#include <koru_common/metadata.hpp>
#include <koru_common/resolver_slot.hpp>

namespace koru_config {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// ---- Dial options ----------------------------------------------------------

struct DialOptions {
  std::optional<std::uint32_t> routing_mark;
  std::shared_ptr<const std::string> interface_name;
  bool tfo = false;
  bool mptcp = false;
  koru_common::IpVersion ip_version = koru_common::IpVersion::Dual;
};

// ---- TLS and stream transports -----------------------------------------------

struct RealityOptions {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 8> short_id{};
  std::function<std::chrono::system_clock::time_point()> clock;
  bool support_x25519mlkem768 = false;
};

struct TlsOptions {
  std::string server_name;
  std::vector<std::string> alpn;
  bool skip_cert_verify = false;
  std::optional<std::string> client_fingerprint;
  std::optional<RealityOptions> reality;
  std::optional<std::vector<std::uint8_t>> ech_config;
};

struct WsConfig {
  std::string path;
  std::string host_header;
  HeaderList extra_headers;
  std::optional<std::string> early_data_header_name;
  std::uint32_t max_early_data = 0;  // bytes, at most 2048
};

struct H2Layer {
  std::string path;
  std::vector<std::string> hosts;  // at least one
};

struct GrpcLayer {
  std::string service_name;
  std::string authority;
};

struct HttpUpgradeLayer {
  std::string path;
  HeaderList headers;
  std::string host;
};

struct XhttpOptions {
  std::uint32_t padding_min = 100;
  std::uint32_t padding_max = 1000;  // at most 65536
  std::string path = "/";
  std::vector<std::string> hosts;
  std::string scheme;  // "http" or "https"
  HeaderList headers;
  std::string mode = "stream-one";
  bool no_grpc_header = false;
};

struct XhttpLayer {
  XhttpOptions options;
};

// One stream layer; TLS first when there is one, then the transport.
using StreamLayer = std::variant<TlsOptions, WsConfig, H2Layer, GrpcLayer, HttpUpgradeLayer, XhttpLayer>;

struct TransportChain {
  std::vector<StreamLayer> layers;
  void push(StreamLayer layer) { layers.push_back(std::move(layer)); }
};

// ---- Multiplexing ------------------------------------------------------------

enum class MuxProtocol : std::uint8_t { Smux, Yamux, H2mux, Muxcool };

struct BrutalRates {
  std::uint64_t up = 0;    // bytes per second
  std::uint64_t down = 0;  // bytes per second
};

struct MuxOptions {
  MuxProtocol protocol = MuxProtocol::H2mux;
  std::uint64_t max_connections = 4;
  std::uint64_t min_streams = 4;
  std::uint64_t max_streams = 4;
  bool padding = false;
  bool only_tcp = false;
  std::optional<BrutalRates> brutal;
};

// ---- Protocol records ----------------------------------------------------------

struct ShadowsocksOptions {
  std::string server;
  std::uint16_t port = 0;
  std::string password;
  std::string cipher;
  bool udp = false;
  std::optional<std::string> plugin;
  std::optional<std::string> plugin_opts;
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
  std::string mode;                            // "native", "xorpub" or "random"
  bool zero_rtt = false;                       // "0rtt" (true) or "1rtt"
  std::vector<std::string> paddings;           // parts shorter than 20 characters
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

// ---- Special nodes ---------------------------------------------------------------

struct DirectOptions {
  // Direct for "direct" entries and "DIRECT"; Compatible for the "COMPATIBLE"
  // built-in, which answers that name and kind.
  koru_common::AdapterType kind = koru_common::AdapterType::Direct;
  std::optional<std::uint64_t> connect_timeout_seconds;
  // With own nameservers the node resolves through a plain resolver over them
  // (no fallback, normal mode, no hosts), honouring `ipv6`.
  std::vector<koru_common::SocketAddr> nameservers;
  bool ipv6 = false;
  // Without own nameservers: the shared direct resolver, when the caller gave one.
  std::shared_ptr<koru_common::HostResolver> shared_resolver;
};

struct DnsNodeOptions {
  koru_common::ResolverSlotPtr slot;  // never null
};

struct RematchOptions {
  std::optional<std::string> target_rematch_name;
  std::optional<std::string> target_sub_rule;
};

// What one entry builds.
using OutboundSpec = std::variant<ShadowsocksOptions, TrojanOptions, HttpOptions, Socks5Options, VlessOptions,
                                  VmessOptions, SnellOptions, Hysteria2Options, AnyTlsOptions, DirectOptions,
                                  DnsNodeOptions, RematchOptions>;

// The outbound kind a record builds.
koru_common::AdapterType adapter_type_of(const OutboundSpec& spec) noexcept;

// ---- Texts -------------------------------------------------------------------------

std::string_view to_string(MuxProtocol v) noexcept;      // "smux", "yamux", "h2mux", "muxcool"
std::string_view to_string(VmessCipher v) noexcept;      // "aes-128-gcm", "chacha20-poly1305", "none"
std::string_view to_string(SnellObfsMode v) noexcept;    // "off", "http", "tls"
std::string_view to_string(SnellVersion v) noexcept;     // "v3" .. "v6"
std::string_view to_string(SnellV6Mode v) noexcept;      // "default", "unshaped", "unsafe-raw"
std::string_view to_string(Hysteria2ObfsKind v) noexcept;  // "none", "salamander", "gecko"

std::string dump(const DialOptions& v);
std::string dump(const TlsOptions& v);
std::string dump(const StreamLayer& v);
std::string dump(const TransportChain& v);
std::string dump(const MuxOptions& v);
std::string dump(const XhttpOptions& v);
std::string dump(const OutboundSpec& v);

}  // namespace koru_config
