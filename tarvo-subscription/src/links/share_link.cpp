// One share link by its scheme, and the endpoint check every reader applies.

#include <koru_common/unicode_text.hpp>

#include "tarvo_subscription/share_link.hpp"

namespace tarvo_subscription {

namespace ut = koru_common::unicode_text;

// Picks the reader for a share link by its scheme prefix and refuses nodes whose endpoint cannot
// be a real server. parse_share_link cleans the line, lets by_scheme build the node and only then
// runs check_endpoint on it, so the scheme readers may leave an empty server or port 0 to this
// step. The check trims the server for its own tests and does not change the node.
ParseResult<void> check_endpoint(std::string_view server, std::uint16_t port) {
  const std::string_view host = ut::trim(server);
  if (host.empty()) return koru_common::fail(SubscriptionParseError::missing("server"));
  if (port == 0) return koru_common::fail(SubscriptionParseError::parse("port must not be 0"));
  if (host == "::" || host == "[::]" || host == "0.0.0.0" || host == "0:0:0:0:0:0:0:0")
    return koru_common::fail(SubscriptionParseError::parse("placeholder server address: " + std::string(host)));
  return {};
}

namespace {

// Brings the proxy readers' own error type into the common one; each such error becomes
// "unsupported" with its message.
ParseResult<Node> from_uri(koru_common::Result<Node, ProxyUriError> node) {
  if (!node) return koru_common::fail(SubscriptionParseError::unsupported(std::string(message(node.error()))));
  return std::move(*node);
}

ParseResult<Node> by_scheme(std::string_view link) {
  if (link.starts_with("vless://")) return parse_vless_link(link);
  if (link.starts_with("vmess://")) return parse_vmess_link(link);
  if (link.starts_with("trojan://")) return parse_trojan_link(link);
  if (link.starts_with("ss://")) return parse_ss_link(link);
  if (link.starts_with("hy2://") || link.starts_with("hysteria2://")) return parse_hysteria2_link(link);
  if (link.starts_with("anytls://")) return parse_anytls_link(link);
  if (link.starts_with("socks5://") || link.starts_with("socks://")) return from_uri(parse_socks_link(link));
  if (link.starts_with("http://") || link.starts_with("https://")) return from_uri(parse_http_link(link));
  return koru_common::fail(SubscriptionParseError::unsupported("unsupported scheme in URI"));
}

}  // namespace

ParseResult<Node> parse_share_link(std::string_view line) {
  // The scheme must stand at the first byte for by_scheme, hence the trimming and the removal of
  // leading byte order marks.
  std::string_view link = ut::trim(line);
  while (link.starts_with("\xEF\xBB\xBF")) link.remove_prefix(3);
  ParseResult<Node> node = by_scheme(link);
  if (!node) return node;
  if (auto ok = check_endpoint(node->server, node->port); !ok) return koru_common::fail(std::move(ok.error()));
  return node;
}

}  // namespace tarvo_subscription
