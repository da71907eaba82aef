/*
 * Turns a parsed Node into JSON that a golden table can compare by value. node_json writes the
 * basic fields first, then the credentials, then tls, transport and mux as nested objects when the
 * node has them. Two small helpers decide what is left out: one skips optionals without a value,
 * the other skips empty strings. Because golden parses its text into the same JSON type, spacing
 * and key order in a golden do not matter.
 */
#include "support/node_json.hpp"

namespace subscription_test {
namespace {

using nlohmann::json;

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// kind added later; "?" is reached only by a value outside the list.
std::string_view credential_name(tarvo_node::CredentialKind kind) {
  using K = tarvo_node::CredentialKind;
  switch (kind) {
    case K::None: return "none";
    case K::Vless: return "vless";
    case K::Vmess: return "vmess";
    case K::Trojan: return "trojan";
    case K::Shadowsocks: return "shadowsocks";
    case K::Hysteria2: return "hysteria2";
    case K::Socks5: return "socks5";
    case K::Http: return "http";
    case K::Snell: return "snell";
    case K::Anytls: return "anytls";
  }
  return "?";
}

// Presence alone decides: an optional holding 0 or an empty string is still written, so alter_id 0
// shows up as 0.
template <class T>
void put(json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

// A plain string has no absent state, so empty is taken as not set.
void put_text(json& object, const char* key, const std::string& value) {
  if (!value.empty()) object[key] = value;
}

}  // namespace

json node_json(const tarvo_node::Node& node) {
  json out = json::object();
  out["name"] = node.name;
  out["server"] = node.server;
  out["port"] = node.port;
  out["protocol"] = std::string(tarvo_node::display_name(node.protocol));
  if (!node.enabled) out["enabled"] = false;
  const auto& c = node.credentials;
  json creds = json::object();
  creds["type"] = std::string(credential_name(c.kind));
  put_text(creds, "uuid", c.uuid);
  // For Socks5 and Http an empty password is a real value, so "" is written unless password_absent
  // is set. For the other kinds an empty password leaves the key out.
  const bool optional_password = c.kind == tarvo_node::CredentialKind::Socks5 || c.kind == tarvo_node::CredentialKind::Http;
  if (optional_password ? !c.password_absent : !c.password.empty()) creds["password"] = c.password;
  put_text(creds, "method", c.method);
  put_text(creds, "psk", c.psk);
  put(creds, "username", c.username);
  put(creds, "flow", c.flow);
  put(creds, "alter_id", c.alter_id);
  put(creds, "version", c.version);
  put(creds, "obfs_mode", c.obfs_mode);
  put(creds, "obfs_host", c.obfs_host);
  put(creds, "up_mbps", c.up_mbps);
  put(creds, "down_mbps", c.down_mbps);
  put(creds, "fingerprint", c.fingerprint);
  put(creds, "hop_ports", c.hop_ports);
  put(creds, "obfs", c.obfs);
  put(creds, "obfs_password", c.obfs_password);
  out["credentials"] = creds;
  if (node.tls) {
    json tls = json::object();
    // Written even when false, while insecure appears only when true; a golden with a tls object
    // must therefore name enabled.
    tls["enabled"] = node.tls->enabled;
    if (node.tls->insecure) tls["insecure"] = true;
    put(tls, "sni", node.tls->sni);
    if (!node.tls->alpn.empty()) tls["alpn"] = node.tls->alpn;
    put(tls, "fingerprint", node.tls->fingerprint);
    if (node.tls->reality) {
      json reality = json::object();
      put(reality, "public_key", node.tls->reality->public_key);
      put(reality, "short_id", node.tls->reality->short_id);
      reality["enabled"] = node.tls->reality->enabled;
      tls["reality"] = reality;
    }
    out["tls"] = tls;
  }
  if (node.transport) {
    json transport = json::object();
    transport["kind"] = std::string(tarvo_node::display_name(node.transport->kind));
    put(transport, "path", node.transport->path);
    put(transport, "host", node.transport->host);
    put(transport, "service_name", node.transport->service_name);
    out["transport"] = transport;
  }
  if (node.mux) {
    const tarvo_node::NodeMux& m = *node.mux;
    json mux = json::object();
    mux["protocol"] = m.protocol;
    put(mux, "max_connections", m.max_connections);
    put(mux, "min_streams", m.min_streams);
    put(mux, "max_streams", m.max_streams);
    if (m.padding) mux["padding"] = true;
    if (m.only_tcp) mux["only_tcp"] = true;
    if (m.brutal) mux["brutal"] = true;
    put(mux, "brutal_up", m.brutal_up);
    put(mux, "brutal_down", m.brutal_down);
    out["mux"] = mux;
  }
  if (!node.tags.empty()) out["tags"] = node.tags;
  return out;
}

// Malformed text makes parse throw, so a typo in a golden fails the test instead of comparing as
// some other value.
json golden(const std::string& text) { return json::parse(text); }

}  // namespace subscription_test
