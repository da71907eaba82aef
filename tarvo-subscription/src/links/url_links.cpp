// The URL-form links of the TLS protocols: vless (TLS or REALITY), trojan
// hysteria2 and anytls.

#include <fmt/format.h>

#include "links/link_url.hpp"
#include "node_build.hpp"
#include "tarvo_subscription/share_link.hpp"

namespace tarvo_subscription {
namespace {

using Error = SubscriptionParseError;
using tarvo_node::NodeTls;
using tarvo_node::NodeTransport;
using tarvo_node::TransportKind;

// Builds nodes from vless, trojan, hysteria2 and anytls links. Each reader parses the URL, checks
// its credential, then calls require_endpoint, and only after that url_node, which reads host and
// port without a check. TLS and transport settings come from the query, whose values
// parse_link_url has already decoded, while the user part still has its escapes. finish_node runs
// last, on the filled node.
bool flag(const QueryPairs& query, std::string_view key) {
  const auto value = query_param(query, key);
  return value && (*value == "1" || *value == "true");
}

// No "alpn" gives an empty list, but "alpn=" gives a list with one empty string, as split_alpn
// does.
std::vector<std::string> alpn_of(const QueryPairs& query) {
  const auto value = query_param(query, "alpn");
  return value ? split_alpn(*value) : std::vector<std::string>{};
}

// The fallback is for links without "#"; an empty fragment gives an empty name here.
std::string name_of(const LinkUrl& url, std::string_view fallback) {
  return url.fragment ? percent_decode_lossy(*url.fragment) : std::string(fallback);
}

// TLS on, with the link's server name and ALPN; `insecure_key` names the
// flag that skips certificate checks (none: never skipped).
NodeTls link_tls(const QueryPairs& query, std::string_view insecure_key) {
  NodeTls tls;
  tls.enabled = true;
  tls.insecure = !insecure_key.empty() && flag(query, insecure_key);
  tls.sni = query_param(query, "sni");
  tls.alpn = alpn_of(query);
  return tls;
}

// The URL with a host and a port, or the link's error.
ParseResult<LinkUrl> endpoint_url(std::string_view link) {
  // Only the form of the URL is checked here. Host and port are left to require_endpoint, so that
  // a missing credential is reported before a missing endpoint.
  auto url = parse_link_url(link);
  if (!url) return koru_common::fail(Error::invalid_url(std::move(url.error())));
  return std::move(*url);
}

// Must succeed before url_node. Port 0 passes here and is refused by check_endpoint in
// parse_share_link.
ParseResult<void> require_endpoint(const LinkUrl& url) {
  if (!url.host) return koru_common::fail(Error::invalid_url("missing host"));
  // An explicit 443 counts as given for these schemes, since parse_link_url drops default ports
  // only for http and https.
  if (!url.port) return koru_common::fail(Error::invalid_url("missing port"));
  return {};
}

// The node of a checked URL: its name (or the scheme's default), server,
// port and protocol.
Node url_node(const LinkUrl& url, std::string_view default_name, tarvo_node::ProtocolKind protocol,
              tarvo_node::CredentialKind credentials) {
  Node node;
  node.name = name_of(url, default_name);
  // Both optionals are read unchecked, so require_endpoint must have passed.
  node.server = *url.host;
  node.port = *url.port;
  node.protocol = protocol;
  node.credentials.kind = credentials;
  return node;
}

// Shared by the transports that need only a path and a host; a parameter the link lacks stays
// unset.
NodeTransport path_transport(TransportKind kind, const QueryPairs& query) {
  NodeTransport transport;
  transport.kind = kind;
  transport.path = query_param(query, "path");
  transport.host = query_param(query, "host");
  return transport;
}

NodeTransport grpc_transport(const QueryPairs& query) {
  NodeTransport transport;
  transport.kind = TransportKind::Grpc;
  transport.service_name = query_param(query, "serviceName");
  return transport;
}

}  // namespace

ParseResult<Node> parse_vless_link(std::string_view link) {
  auto url = endpoint_url(link);
  if (!url) return koru_common::fail(std::move(url.error()));
  if (url->user.empty()) return koru_common::fail(Error::missing("uuid"));
  if (auto ok = require_endpoint(*url); !ok) return koru_common::fail(std::move(ok.error()));
  const QueryPairs& q = url->query;

  Node node = url_node(*url, "VLESS", tarvo_node::ProtocolKind::Vless, tarvo_node::CredentialKind::Vless);
  // Taken as written, escapes included, and not checked to be a well-formed UUID here.
  node.credentials.uuid = url->user;
  node.credentials.flow = query_param(q, "flow");

  const auto security = query_param(q, "security");
  // An absent parameter equals none of these, so a link without "security", or with another value
  // such as "none", leaves node.tls unset. "xtls" is handled just like "tls".
  if (security == "tls" || security == "xtls" || security == "reality") {
    const bool reality = security == "reality";
    NodeTls tls = link_tls(q, reality ? "" : "allowInsecure");  // REALITY never skips its checks
    tls.fingerprint = query_param(q, "fp");
    // A missing public key or short id stays unset and does not fail the link here.
    if (reality) tls.reality = tarvo_node::NodeReality{query_param(q, "pbk"), query_param(q, "sid"), true};
    node.tls = std::move(tls);
  }

  // No type, or one not listed, leaves the transport unset and is no error.
  const auto type = query_param(q, "type");
  if (type == "ws")
    node.transport = path_transport(TransportKind::WebSocket, q);
  else if (type == "h2")
    node.transport = path_transport(TransportKind::Http, q);
  else if (type == "xhttp")
    node.transport = path_transport(TransportKind::Xhttp, q);
  else if (type == "httpupgrade")
    node.transport = path_transport(TransportKind::HttpUpgrade, q);
  else if (type == "grpc")
    node.transport = grpc_transport(q);
  finish_node(node, "vless");
  return node;
}

ParseResult<Node> parse_trojan_link(std::string_view link) {
  auto url = endpoint_url(link);
  if (!url) return koru_common::fail(std::move(url.error()));
  // Decoded before the test, so the check looks at the password the node will carry.
  std::string password = percent_decode_lossy(url->user);
  if (password.empty()) return koru_common::fail(Error::missing("password"));
  if (auto ok = require_endpoint(*url); !ok) return koru_common::fail(std::move(ok.error()));
  const QueryPairs& q = url->query;

  Node node = url_node(*url, "Trojan", tarvo_node::ProtocolKind::Trojan, tarvo_node::CredentialKind::Trojan);
  node.credentials.password = std::move(password);
  // TLS is on for every trojan link; a "security" parameter is not consulted.
  node.tls = link_tls(q, "allowInsecure");
  const auto type = query_param(q, "type");
  if (type == "ws")
    node.transport = path_transport(TransportKind::WebSocket, q);
  else if (type == "grpc")
    node.transport = grpc_transport(q);
  finish_node(node, "trojan");
  return node;
}

ParseResult<Node> parse_hysteria2_link(std::string_view link) {
  auto url = endpoint_url(link);
  if (!url) return koru_common::fail(std::move(url.error()));
  const QueryPairs& q = url->query;
  // The user part wins over the "password" parameter. Only the user part is decoded here: the
  // query value already was, and a second pass would turn a password "a%41" into "aA".
  std::string password = url->user.empty() ? query_param(q, "password").value_or("") : percent_decode_lossy(url->user);
  if (password.empty()) return koru_common::fail(Error::missing("password"));
  if (auto ok = require_endpoint(*url); !ok) return koru_common::fail(std::move(ok.error()));
  // Packet obfuscation: the core speaks salamander and gecko (gecko with its
  // default sizes, which a link does not give), each with its password.
  std::optional<std::string> obfs = query_param(q, "obfs");
  if (obfs && (obfs->empty() || *obfs == "none")) obfs.reset();
  if (obfs && *obfs != "salamander" && *obfs != "gecko")
    return koru_common::fail(Error::unsupported(fmt::format("hysteria2 obfs '{}' is not supported", *obfs)));
  std::optional<std::string> obfs_password = query_param(q, "obfs-password");
  if (obfs && (!obfs_password || obfs_password->empty())) return koru_common::fail(Error::missing("obfs-password"));

  Node node = url_node(*url, "Hysteria2", tarvo_node::ProtocolKind::Hysteria2, tarvo_node::CredentialKind::Hysteria2);
  auto& c = node.credentials;
  c.password = std::move(password);
  // The second name is tried only when the first is absent: "up=50" gives 50, but "upmbps=0&up=50"
  // gives no rate, because the 0 is found first and counts as none.
  c.up_mbps = query_param_u32(q, "upmbps", "up");
  c.down_mbps = query_param_u32(q, "downmbps", "down");
  c.fingerprint = query_param(q, "pin");
  // Kept as text; the port list is not parsed or checked here.
  c.hop_ports = query_param(q, "mport");
  if (obfs) {
    c.obfs = std::move(obfs);
    c.obfs_password = std::move(obfs_password);
  }
  node.tls = link_tls(q, "insecure");
  finish_node(node, "hysteria2");
  return node;
}

ParseResult<Node> parse_anytls_link(std::string_view link) {
  auto url = endpoint_url(link);
  if (!url) return koru_common::fail(std::move(url.error()));
  const QueryPairs& q = url->query;
  // As for hysteria2, the user part comes first and the already decoded "password" parameter is
  // the fallback.
  std::string password = url->user.empty() ? query_param(q, "password").value_or("") : percent_decode_lossy(url->user);
  if (password.empty()) return koru_common::fail(Error::missing("password"));
  if (auto ok = require_endpoint(*url); !ok) return koru_common::fail(std::move(ok.error()));

  Node node = url_node(*url, "AnyTLS", tarvo_node::ProtocolKind::AnyTls, tarvo_node::CredentialKind::Anytls);
  node.credentials.password = std::move(password);
  node.tls = link_tls(q, "insecure");
  // Either flag is enough: "insecure=0&allowInsecure=1" skips the certificate checks. link_tls
  // takes a single key, so the second is looked up here, and can only switch the setting on.
  if (!node.tls->insecure) node.tls->insecure = flag(q, "allowInsecure");
  node.tls->fingerprint = query_param(q, "fp");
  finish_node(node, "anytls");
  return node;
}

}  // namespace tarvo_subscription
