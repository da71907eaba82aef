#pragma once
// One stored proxy node of a profile (`Proxy`), its type and login, and the
// conversions to and from the engine's node.
//
//   std::optional<tarvo_node::Node> node = proxy.to_node();  // nullopt: a "direct" entry
//   Proxy stored = Proxy::from_node(validated_node);

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tarvo_node/node.hpp>
#include <tarvo_profile/json_record.hpp>
#include <tarvo_profile/node_credentials.hpp>

namespace tarvo_profile {

// Written in lower case; a node of a protocol without a name here (AnyTLS,
// Snell, Direct, Unknown) is stored as Direct.
enum class ProxyType { Socks5, Http, Shadowsocks, Vless, Vmess, Trojan, Hysteria2, Direct };

// A user name and a password, "the login credentials".
struct ProxyLogin {
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool operator==(const ProxyLogin&) const = default;
};

// The node settings beyond the simple fields that a node needs to connect
// (REALITY, ALPN, the TLS fingerprint, the gRPC service name, the
// multiplexer) and its tags; stored under "node_options", null when all are
// empty.
struct ProxyNodeOptions {
  std::optional<tarvo_node::NodeReality> reality;
  std::vector<std::string> alpn;
  std::optional<std::string> fingerprint;
  std::optional<std::string> grpc_service_name;
  std::vector<std::string> tags;
  std::optional<tarvo_node::NodeMux> mux;
  bool operator==(const ProxyNodeOptions&) const = default;
};

struct Proxy {
  std::string id;
  std::string name;
  ProxyType proxy_type = ProxyType::Direct;
  std::string server;
  std::uint16_t port = 0;
  bool enabled = false;
  ProxyLogin credentials;
  std::optional<std::string> uuid;
  std::optional<bool> tls;
  std::optional<std::string> sni;
  std::optional<std::string> transport;  // lower case: "websocket", "grpc", ...
  std::optional<std::string> ws_path;    // the transport's path, whatever its kind
  std::optional<std::string> ws_host;    // likewise its host
  std::optional<bool> skip_cert_verify;
  std::optional<tarvo_node::ProxyCredentials> node_credentials;
  std::optional<ProxyNodeOptions> node_options;
  bool operator==(const Proxy&) const = default;

  // A node that has passed `Node::validate`.
  static Proxy from_node(const tarvo_node::Node& node);
  // The engine node of this entry; nothing for a "direct" entry, unless its
  // node credentials are AnyTLS or Snell ones (the node is then of that
  // protocol).
  std::optional<tarvo_node::Node> to_node() const;
  // Whether to_node gives a node, without making it.
  bool has_node() const noexcept;
};

// The engine protocol of a stored type (Direct for Direct).
tarvo_node::ProtocolKind protocol_of(ProxyType type) noexcept;

}  // namespace tarvo_profile

namespace tarvo_profile::json_record {

template <>
struct Enum<ProxyType> {
  static constexpr std::array<std::string_view, 8> names{"socks5", "http",  "shadowsocks", "vless",
                                                         "vmess",  "trojan", "hysteria2",  "direct"};
};
template <>
struct Codec<Proxy> {
  static Read<Proxy> read(Value v);
  static void write(Writer& w, const Proxy& proxy);
};

}  // namespace tarvo_profile::json_record
