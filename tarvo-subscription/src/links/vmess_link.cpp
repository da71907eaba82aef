// VMess links: "vmess://" and Base64 of a JSON object.

#include <koru_common/decimal.hpp>
#include <koru_common/unicode_text.hpp>

#include "json_fields.hpp"
#include "node_build.hpp"
#include "tarvo_subscription/share_link.hpp"

namespace tarvo_subscription {
namespace {

using Error = SubscriptionParseError;
using namespace json_fields;

}  // namespace

// Decodes the Base64 body of a vmess link, checks that it is UTF-8, parses it as JSON and copies
// its members into a node. Only a bad body or a bad port fails the link here; other missing
// members become defaults or empty strings, and an empty server is refused later by check_endpoint
// in parse_share_link. Port and "aid" are accepted as numbers or as text.
ParseResult<Node> parse_vmess_link(std::string_view link) {
  auto bytes = decode_base64_lenient(link.substr(link.find("://") + 3));
  if (!bytes) return koru_common::fail(std::move(bytes.error()));
  const std::string text(bytes->begin(), bytes->end());
  if (auto bad = koru_common::unicode_text::check_utf8(text)) return koru_common::fail(Error::parse(bad->description));
  Json object;
  try {
    // JSON that is no object also parses; member() then finds nothing, and the link fails for its
    // missing port.
    object = Json::parse(text);
  } catch (const Json::exception& e) {
    return koru_common::fail(Error::parse(std::string("invalid vmess json: ") + e.what()));
  }

  Node node;
  node.server = string_member(object, "add").value_or("");
  const Json* port = member(object, "port");
  std::optional<std::uint64_t> port_value;
  if (port && port->is_string()) {
    // Text that is no number leaves the port unset, so it is reported as missing.
    if (auto n = koru_common::decimal::parse_unsigned(port->get<std::string>())) port_value = *n;
  } else if (port) {
    port_value = unsigned_value(*port);
  }
  if (!port_value) return koru_common::fail(Error::missing("port"));
  // Tested before the cast below, which would turn 70000 into 70000 - 65536 = 4464.
  if (*port_value > 65535) return koru_common::fail(Error::parse(fmt::format("port out of range: {}", *port_value)));
  node.port = static_cast<std::uint16_t>(*port_value);

  node.protocol = tarvo_node::ProtocolKind::Vmess;
  node.credentials.kind = tarvo_node::CredentialKind::Vmess;
  node.credentials.uuid = string_member(object, "id").value_or("");
  // The two forms differ past 65535: text that does not fit is ignored and the default stays,
  // while the number 65537 becomes 1.
  if (const Json* aid = member(object, "aid")) {
    if (aid->is_string()) {
      if (auto n = koru_common::decimal::parse_unsigned<std::uint16_t>(aid->get<std::string>()))
        node.credentials.alter_id = *n;
    } else if (auto n = unsigned_value(*aid)) {
      node.credentials.alter_id = static_cast<std::uint16_t>(*n);  // its low 16 bits
    }
  }
  node.name = string_member(object, "ps").value_or("VMess");
  const std::string net = string_member(object, "net").value_or("tcp");
  const Json* tls = member(object, "tls");
  // The string "tls" or a JSON true switches TLS on; with anything else the node gets no TLS
  // record.
  const bool tls_on = tls && ((tls->is_string() && tls->get<std::string>() == "tls") || (tls->is_boolean() && tls->get<bool>()));
  if (tls_on) {
    tarvo_node::NodeTls record;
    record.enabled = true;
    record.sni = string_member(object, "sni");
    node.tls = std::move(record);
  }
  // Other networks, the default "tcp" among them, leave the transport unset and do not fail the
  // link.
  if (net == "ws") {
    tarvo_node::NodeTransport transport;
    transport.kind = tarvo_node::TransportKind::WebSocket;
    transport.path = string_member(object, "path");
    transport.host = string_member(object, "host");
    node.transport = std::move(transport);
  } else if (net == "grpc") {
    tarvo_node::NodeTransport transport;
    transport.kind = tarvo_node::TransportKind::Grpc;
    transport.service_name = string_member(object, "serviceName");
    node.transport = std::move(transport);
  }
  finish_node(node, "vmess");
  return node;
}

}  // namespace tarvo_subscription
