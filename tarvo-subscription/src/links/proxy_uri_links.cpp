// SOCKS5 and HTTP proxy links: scheme://[user[:password]@]host[:port][#name].

#include "links/link_url.hpp"
#include "node_build.hpp"
#include "tarvo_subscription/share_link.hpp"

namespace tarvo_subscription {
namespace {

using tarvo_node::CredentialKind;
using tarvo_node::ProtocolKind;

// Builds a node from a SOCKS5 or HTTP proxy link; the two public readers differ only in the `http`
// flag they pass. The link goes through parse_link_url, then host and port are settled before any
// node field is filled, and finish_node comes last.
koru_common::Result<Node, ProxyUriError> proxy_uri_node(std::string_view link, bool http) {
  auto url = parse_link_url(link);
  if (!url) return koru_common::fail(ProxyUriError::InvalidUri);
  if (!url->host) return koru_common::fail(ProxyUriError::MissingHost);
  if (url->port == std::uint16_t{0}) return koru_common::fail(ProxyUriError::InvalidPort);
  const bool https = url->scheme == "https";
  std::uint16_t port = 0;
  if (url->port)
    port = *url->port;
  else if (http)
    port = https ? 443 : 80;
  else
    return koru_common::fail(ProxyUriError::MissingPort);

  Node node;
  node.name = url->fragment ? percent_decode_lossy(*url->fragment) : std::string(http ? "HTTP" : "SOCKS5");
  node.server = *url->host;
  node.port = port;
  node.protocol = http ? ProtocolKind::Http : ProtocolKind::Socks5;
  node.credentials.kind = http ? CredentialKind::Http : CredentialKind::Socks5;
  // An empty user name leaves the field unset rather than set to "".
  if (std::string user = percent_decode_lossy(url->user); !user.empty()) node.credentials.username = std::move(user);
  node.credentials.password = percent_decode_lossy(url->password);
  node.credentials.password_absent = node.credentials.password.empty();
  if (http) {
    // An HTTP node carries a TLS record even for plain http, then with `enabled` false; a SOCKS5
    // node gets none here.
    tarvo_node::NodeTls tls;
    tls.enabled = https;
    node.tls = std::move(tls);
  }
  finish_node(node, http ? "http" : "socks5");
  return node;
}

}  // namespace

koru_common::Result<Node, ProxyUriError> parse_socks_link(std::string_view link) { return proxy_uri_node(link, false); }

koru_common::Result<Node, ProxyUriError> parse_http_link(std::string_view link) { return proxy_uri_node(link, true); }

}  // namespace tarvo_subscription
