// JSON outbound lists: the "outbounds" array of another client's
// configuration, one node per outbound of a protocol the node model carries.

#include "json_fields.hpp"
#include "node_build.hpp"
#include "tarvo_subscription/proxy_lists.hpp"

namespace tarvo_subscription {
namespace {

using Error = SubscriptionParseError;
using namespace json_fields;
using tarvo_node::CredentialKind;
using tarvo_node::ProtocolKind;
using tarvo_node::TransportKind;

// A JSON integer from 1 to 4294967295.
std::optional<std::uint32_t> rate_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  // The parser stores non-negative integers as unsigned, so -5, 50.0 and "50" all count as absent.
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  const auto n = value->get<std::uint64_t>();
  // Checked before the cast, which would turn 4294967296 into 0.
  if (n == 0 || n > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Ties an outbound's "type" text to the protocol and the credential kind of its node. The text is
// also what finish_node receives, so it must outlive the call; the literals below do.
struct Kind {
  std::string_view type;
  ProtocolKind protocol;
  CredentialKind credentials;
};
// The types that become nodes. A type without a row is skipped, and a new row whose credential
// kind has no case in read_credentials gets only a password.
constexpr Kind kKinds[] = {
    {"vless", ProtocolKind::Vless, CredentialKind::Vless},
    {"vmess", ProtocolKind::Vmess, CredentialKind::Vmess},
    {"trojan", ProtocolKind::Trojan, CredentialKind::Trojan},
    {"anytls", ProtocolKind::AnyTls, CredentialKind::Anytls},
    {"socks", ProtocolKind::Socks5, CredentialKind::Socks5},
    {"http", ProtocolKind::Http, CredentialKind::Http},
    {"hysteria2", ProtocolKind::Hysteria2, CredentialKind::Hysteria2},
    {"shadowsocks", ProtocolKind::Shadowsocks, CredentialKind::Shadowsocks},
};

// Never fails: a missing UUID or password becomes an empty string, and optional members stay
// unset.
void read_credentials(const Json& out, const Kind& kind, tarvo_node::ProxyCredentials& c) {
  c.kind = kind.credentials;
  switch (kind.credentials) {
    case CredentialKind::Vless:
      c.uuid = string_member(out, "uuid").value_or("");
      c.flow = string_member(out, "flow");
      break;
    case CredentialKind::Vmess:
      c.uuid = string_member(out, "uuid").value_or("");
      break;
    case CredentialKind::Socks5:
    case CredentialKind::Http:
      c.username = string_member(out, "username");
      // Keeps a missing password apart from an empty one: "password": "" leaves password_absent
      // untouched.
      if (auto password = string_member(out, "password"))
        c.password = std::move(*password);
      else
        c.password_absent = true;
      break;
    case CredentialKind::Hysteria2:
      c.password = string_member(out, "password").value_or("");
      c.up_mbps = rate_member(out, "up_mbps");
      c.down_mbps = rate_member(out, "down_mbps");
      break;
    case CredentialKind::Shadowsocks:
      // An outbound without a method gets aes-256-gcm.
      c.method = string_member(out, "method").value_or("aes-256-gcm");
      c.password = string_member(out, "password").value_or("");
      break;
    default:
      // Trojan and AnyTLS, which need a password only.
      c.password = string_member(out, "password").value_or("");
      break;
  }
}

std::optional<tarvo_node::NodeTls> read_tls(const Json& out) {
  const Json* tls = member(out, "tls");
  // TLS counts only as an object with "enabled": true. A bare "tls": true has no members, so it
  // gives no record, and neither does "enabled": "true", which is text.
  if (!tls || !true_member(*tls, "enabled")) return std::nullopt;
  tarvo_node::NodeTls record;
  record.enabled = true;
  record.insecure = true_member(*tls, "insecure");
  record.sni = string_member(*tls, "server_name");
  // Items that are no strings are passed over and the others keep their order; a single string in
  // place of the array is ignored.
  if (const Json* alpn = member(*tls, "alpn"); alpn && alpn->is_array())
    for (const Json& item : *alpn)
      if (item.is_string()) record.alpn.push_back(item.get<std::string>());
  record.fingerprint = string_member(*tls, "utls");
  // REALITY has its own "enabled" switch, and is read only when TLS as a whole is on.
  if (const Json* reality = member(*tls, "reality"); reality && true_member(*reality, "enabled"))
    record.reality = tarvo_node::NodeReality{string_member(*reality, "public_key"),
                                               string_member(*reality, "short_id"), true};
  return record;
}

// None when the outbound has no transport type; false when its type is one
// the node model has no transport for (the outbound is then dropped).
bool read_transport(const Json& out, std::optional<tarvo_node::NodeTransport>& transport) {
  const Json* object = member(out, "transport");
  const auto type = object ? string_member(*object, "type") : std::nullopt;
  // A transport that is no object, or whose type is no string, is treated like an absent one, so
  // the outbound is kept.
  if (!type) return true;
  tarvo_node::NodeTransport record;
  if (*type == "ws" || *type == "httpupgrade") {
    record.kind = *type == "ws" ? TransportKind::WebSocket : TransportKind::HttpUpgrade;
    record.path = string_member(*object, "path");
    // The host comes from the "Host" header, matched with its case; a header given as a list
    // counts as absent.
    if (const Json* headers = member(*object, "headers")) record.host = string_member(*headers, "Host");
  } else if (*type == "grpc") {
    record.kind = TransportKind::Grpc;
    record.service_name = string_member(*object, "service_name");
  } else {
    return false;
  }
  // Written only once the type is known, so a refused transport leaves the caller's value alone.
  transport = std::move(record);
  return true;
}

// Hysteria2's packet obfuscation ({"type": "salamander", "password": ...})
// into the credentials, and a Shadowsocks plugin; why the outbound is left
// out when it needs what no node carries.
koru_common::Result<void, std::string> read_extras(const Json& out, const Kind& kind, tarvo_node::ProxyCredentials& c) {
  // Tells whether a member asks for something: null and "" do not, but any other value does, even
  // one of an unexpected kind, so that it is refused and not silently lost.
  const auto names = [](const Json* value) {
    return value && !value->is_null() && !(value->is_string() && value->get<std::string>().empty());
  };
  if (kind.credentials == CredentialKind::Shadowsocks && names(member(out, "plugin")))
    return koru_common::fail(
        fmt::format("shadowsocks plugin '{}' is not carried", string_member(out, "plugin").value_or("?")));
  // For the other protocols an "obfs" member is ignored.
  if (kind.credentials != CredentialKind::Hysteria2) return {};
  const Json* obfs = member(out, "obfs");
  if (!names(obfs)) return {};
  // Only the object form has a type; a bare "obfs": "salamander" ends in the error below, with "?"
  // as its type.
  const auto type = obfs->is_object() ? string_member(*obfs, "type") : std::nullopt;
  if (type != "salamander") return koru_common::fail(fmt::format("hysteria2 obfs '{}' is not supported", type.value_or("?")));
  const auto password = string_member(*obfs, "password");
  if (!password || password->empty()) return koru_common::fail(std::string("hysteria2 obfs without password"));
  // Set only after type and password have both passed, so the credentials never hold one without
  // the other.
  c.obfs = *type;
  c.obfs_password = *password;
  return {};
}

// Outbounds of a client's own configuration that are no proxy server.
bool routing_only(std::string_view type) {
  // These are dropped without an issue, since they name no server the user could miss.
  return type == "direct" || type == "block" || type == "dns" || type == "selector" || type == "urltest";
}

}  // namespace

// Turns each usable outbound into a node, in the order of the array. Bad JSON, a missing
// "outbounds" array or a port above 65535 fails the whole call; other faults leave out one
// outbound, with its tag and the reason. A list with no usable outbound is a success with no
// nodes.
ParseResult<std::vector<Node>> parse_json_outbounds(std::string_view text, std::vector<ParseIssue>* skipped) {
  Json root;
  try {
    root = Json::parse(text);
  } catch (const Json::exception& e) {
    return koru_common::fail(Error::parse(std::string("invalid outbounds json: ") + e.what()));
  }
  const Json* outbounds = member(root, "outbounds");
  if (!outbounds || !outbounds->is_array()) return koru_common::fail(Error::missing("outbounds"));

  std::vector<Node> nodes;
  // Collected here and handed over at the end, so a call that fails adds nothing to the caller's
  // list.
  std::vector<ParseIssue> left_out;
  for (const Json& out : *outbounds) {
    if (!out.is_object()) {
      left_out.push_back({"node", "outbound is not an object", 0});
      continue;
    }
    const auto type = string_member(out, "type");
    const std::string tag = string_member(out, "tag").value_or("node");
    // Holds `tag` by reference, so it is good only within this round of the loop.
    const auto skip = [&](std::string reason) { left_out.push_back({tag, std::move(reason), 0}); };
    const Kind* kind = nullptr;
    for (const Kind& k : kKinds)
      if (type == k.type) kind = &k;
    if (!kind) {
      // `type` may be unset here, as an unset one matches no row; it must be tested before it is
      // read.
      if (!type)
        skip("outbound has no type");
      else if (!routing_only(*type))
        skip(fmt::format("proxy type '{}' is not supported", *type));
      continue;
    }

    Node node;
    node.name = tag;
    node.server = string_member(out, "server").value_or("");
    // Stays when "server_port" is absent or is no non-negative integer, such as the text "8443".
    node.port = 443;
    if (const Json* port = member(out, "server_port"); port && port->is_number_unsigned()) {
      const auto value = port->get<std::uint64_t>();
      // 0 passes this test and is caught by check_endpoint below, which skips just that outbound.
      if (value > 65535) return koru_common::fail(Error::parse(fmt::format("server_port out of range: {}", value)));
      node.port = static_cast<std::uint16_t>(value);
    }
    node.protocol = kind->protocol;
    read_credentials(out, *kind, node.credentials);
    node.tls = read_tls(out);
    if (!read_transport(out, node.transport)) {
      // Both lookups can be read again without a check: read_transport returns false only after it
      // has found the object and its type.
      skip(fmt::format("transport '{}' is not supported",
                       string_member(*member(out, "transport"), "type").value_or("?")));
      continue;
    }
    if (auto extras = read_extras(out, *kind, node.credentials); !extras) {
      skip(std::move(extras.error()));
      continue;
    }
    // The same check parse_share_link makes, so a placeholder address is left out of lists too.
    if (auto ok = check_endpoint(node.server, node.port); !ok) {
      skip(ok.error().message());
      continue;
    }
    // Comes after the last check, on a complete node, as in the link readers.
    finish_node(node, kind->type);
    nodes.push_back(std::move(node));
  }
  // A null `skipped` means the caller does not want the reasons. Entries already in the list are
  // kept.
  if (skipped) skipped->insert(skipped->end(), left_out.begin(), left_out.end());
  return nodes;
}

}  // namespace tarvo_subscription
