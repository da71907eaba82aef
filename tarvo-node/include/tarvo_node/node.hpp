#pragma once
// The engine's record of one proxy node, as subscriptions fill it and the
// compilers read it, and its validation.
//
//   if (auto ok = node.validate(); !ok) drop(ok.error().message());

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <koru_common/result.hpp>

namespace tarvo_node {

enum class ProtocolKind {
  Vless,
  Vmess,
  Trojan,
  Shadowsocks,
  Hysteria2,
  Socks5,
  Http,
  AnyTls,
  Snell,
  Direct,
  Unknown
};
// "VLESS", "VMess", ..., "Direct", "Unknown".
std::string_view display_name(ProtocolKind kind) noexcept;

enum class TransportKind { Tcp, WebSocket, Grpc, Http, Quic, Xhttp, HttpUpgrade, Unknown };
// "Tcp", "WebSocket", ..., "Unknown".
std::string_view display_name(TransportKind kind) noexcept;

enum class CredentialKind { None, Vless, Vmess, Trojan, Shadowsocks, Hysteria2, Socks5, Http, Snell, Anytls };

// The secrets of a node and the few options that travel with them; which
// fields count depends on `kind`:
//   Vless uuid, flow; Vmess uuid, alter_id; Trojan, Anytls password;
//   Shadowsocks method, password; Hysteria2 password, up_mbps, down_mbps,
//   fingerprint, hop_ports, obfs, obfs_password; Socks5, Http username,
//   password (which may be
//   absent: `password_absent`); Snell psk, version, obfs_mode, obfs_host.
struct ProxyCredentials {
  CredentialKind kind = CredentialKind::None;
  std::string uuid;
  std::string password;
  std::string method;                   // Shadowsocks cipher
  std::string psk;                      // Snell
  std::optional<std::string> username;  // SOCKS5 / HTTP
  bool password_absent = false;         // SOCKS5 / HTTP: no password given (`password` is empty)
  std::optional<std::string> flow;      // VLESS
  std::optional<std::uint16_t> alter_id;
  std::optional<std::uint32_t> up_mbps;      // Hysteria2
  std::optional<std::uint32_t> down_mbps;    // Hysteria2
  std::optional<std::string> fingerprint;    // Hysteria2 certificate pin
  std::optional<std::string> hop_ports;      // Hysteria2 port-hopping range
  std::optional<std::string> obfs;           // Hysteria2 packet obfuscation: "salamander" or "gecko"
  std::optional<std::string> obfs_password;  // Hysteria2, with `obfs`
  std::optional<std::uint8_t> version;       // Snell
  std::optional<std::string> obfs_mode;      // Snell
  std::optional<std::string> obfs_host;      // Snell
  bool operator==(const ProxyCredentials&) const = default;
};

struct NodeReality {
  std::optional<std::string> public_key;
  std::optional<std::string> short_id;
  bool enabled = false;
  bool operator==(const NodeReality&) const = default;
};

struct NodeTls {
  bool enabled = false;
  bool insecure = false;  // skip verification of the server certificate
  std::optional<std::string> sni;
  std::vector<std::string> alpn;
  std::optional<std::string> fingerprint;
  std::optional<NodeReality> reality;
  bool operator==(const NodeTls&) const = default;
};

struct NodeTransport {
  TransportKind kind = TransportKind::Tcp;
  std::optional<std::string> path;
  std::optional<std::string> host;
  std::optional<std::string> service_name;
  bool operator==(const NodeTransport&) const = default;
};

// A node's multiplexer: many streams over a few proxy connections
// (Shadowsocks, Trojan, VMess and VLESS nodes). Present means on.
struct NodeMux {
  std::string protocol = "h2mux";  // "smux", "yamux", "h2mux" or "muxcool"
  std::optional<std::uint32_t> max_connections;
  std::optional<std::uint32_t> min_streams;
  std::optional<std::uint32_t> max_streams;
  bool padding = false;
  bool only_tcp = false;
  // The bandwidth exchange ("brutal-opts"), with its rate texts; absent: off.
  std::optional<std::string> brutal_up;
  std::optional<std::string> brutal_down;
  bool brutal = false;
  bool operator==(const NodeMux&) const = default;
};

struct NodeError {
  enum class Kind {
    IdEmpty,
    NameEmpty,
    NameTooLong,
    InvalidHost,
    InvalidPort,
    UnsupportedProtocol,
    MissingCredential,
    InvalidTag,
    TooManyTags
  };
  Kind kind;
  std::string detail;  // the host, port, protocol, field or tag message
  std::string message() const;
};

struct Node {
  std::string id;
  std::string name;
  std::string server;
  std::uint16_t port = 0;
  bool enabled = true;
  ProtocolKind protocol = ProtocolKind::Unknown;
  ProxyCredentials credentials;
  std::vector<std::string> tags;
  std::optional<NodeTls> tls;
  std::optional<NodeTransport> transport;
  std::optional<NodeMux> mux;
  bool operator==(const Node&) const = default;

  // The first rule the node breaks, checked in a fixed order.
  koru_common::Result<void, NodeError> validate() const;
  // The name of the node's outbound in both back ends' configurations.
  const std::string& outbound_tag() const noexcept { return name; }
  bool tls_on() const noexcept { return tls && tls->enabled; }
  // TLS without certificate checks: the certificate is pinned instead.
  bool wants_cert_pin() const noexcept { return tls_on() && tls->insecure; }
  // The TLS server name, or the server host when none is set.
  const std::string& server_name() const noexcept { return tls && tls->sni ? *tls->sni : server; }
};

}  // namespace tarvo_node
