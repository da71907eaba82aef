// Shadowsocks links: userinfo@host:port#name, the userinfo plain
// ("method:password", percent-encoded) or Base64 of it.

#include <koru_common/decimal.hpp>
#include <koru_common/unicode_text.hpp>

#include "node_build.hpp"
#include "tarvo_subscription/share_link.hpp"

namespace tarvo_subscription {
namespace {

namespace ut = koru_common::unicode_text;
using Error = SubscriptionParseError;

// Reads a Shadowsocks link by hand instead of through the URL parser. parse_ss_link cuts the text
// into userinfo, host, port and name, and settles the port before it looks at the credentials.
// userinfo_text then decides whether the userinfo is plain or Base64, and its result is split into
// method and password.
bool base64_shaped(std::string_view text) {
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=' || c == '\r' || c == '\n';
    if (!ok) return false;
  }
  return true;
}

ParseResult<std::string> userinfo_text(std::string_view userinfo) {
  const std::string_view trimmed = ut::trim(userinfo);
  // A plain "method:password" holds a colon, which is outside the Base64 set, so it takes the
  // percent path. "YWVzLTI1Ni1nY206cGFzcw==" has 24 characters, all in the set, and decodes to
  // "aes-256-gcm:pass". Text under 20 characters is taken as plain.
  if (userinfo.find('%') != std::string_view::npos || trimmed.size() < 20 || !base64_shaped(trimmed))
    return percent_decode_lossy(userinfo);
  auto bytes = decode_base64_lenient(userinfo);
  if (!bytes) return koru_common::fail(std::move(bytes.error()));
  std::string text(bytes->begin(), bytes->end());
  if (auto bad = ut::check_utf8(text)) return koru_common::fail(Error::parse(bad->description));
  return text;
}

}  // namespace

ParseResult<Node> parse_ss_link(std::string_view link) {
  std::string_view rest = link.substr(link.find("://") + 3);
  // The first "@", because `rest` still holds the name, which may contain one too.
  const std::size_t at = rest.find('@');
  if (at == std::string_view::npos) return koru_common::fail(Error::invalid_url("missing @"));
  const std::string_view userinfo = rest.substr(0, at);
  rest = rest.substr(at + 1);
  const std::size_t hash = rest.find('#');
  const std::string_view host_port = rest.substr(0, hash);

  std::string_view host;
  std::string_view port_text;
  if (host_port.starts_with('[')) {
    // "[::1]:8388" has "]:" at 4, so the host is the 3 characters from 1, "::1", and the port
    // starts at 6. The brackets are not kept.
    const std::size_t close = host_port.find("]:");
    if (close == std::string_view::npos) return koru_common::fail(Error::invalid_url("bad ipv6 hostport"));
    host = host_port.substr(1, close - 1);
    port_text = host_port.substr(close + 2);
  } else {
    // The last colon, so that only what follows it is read as the port.
    const std::size_t colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return koru_common::fail(Error::invalid_url("missing port"));
    host = host_port.substr(0, colon);
    port_text = host_port.substr(colon + 1);
  }
  const auto port = koru_common::decimal::parse_unsigned<std::uint16_t>(port_text);
  if (!port) {
    // A plugin rides in a query after the port; the node cannot carry one.
    const std::size_t query = port_text.find('?');
    if (query != std::string_view::npos &&
        query_param(parse_form_query(port_text.substr(query + 1)), "plugin").has_value())
      return koru_common::fail(Error::unsupported("shadowsocks plugin is not supported"));
    // Without a plugin to name as the cause, the port text itself is reported.
    return koru_common::fail(Error::invalid_url("bad port"));
  }

  auto plain = userinfo_text(userinfo);
  if (!plain) return koru_common::fail(std::move(plain.error()));
  // Splits at the first colon, after decoding: "aes-256-gcm:pa:ss" gives the password "pa:ss". An
  // escaped colon in plain userinfo therefore counts as well.
  const std::size_t colon = plain->find(':');
  if (colon == std::string::npos) return koru_common::fail(Error::invalid_url("missing method:password"));

  Node node;
  node.name = hash == std::string_view::npos ? std::string("Shadowsocks") : percent_decode_lossy(rest.substr(hash + 1));
  node.server = std::string(host);
  node.port = *port;
  node.protocol = tarvo_node::ProtocolKind::Shadowsocks;
  node.credentials.kind = tarvo_node::CredentialKind::Shadowsocks;
  node.credentials.method = plain->substr(0, colon);
  node.credentials.password = plain->substr(colon + 1);
  finish_node(node, "ss");
  return node;
}

}  // namespace tarvo_subscription
