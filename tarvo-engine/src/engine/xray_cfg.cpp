#include "tarvo_engine/xray_cfg.hpp"

#include <fmt/format.h>

namespace tarvo_engine::xray_cfg {

using tarvo_node::Node;
using tarvo_node::NodeTls;
using tarvo_node::NodeTransport;
using tarvo_node::ProtocolKind;
using tarvo_node::ProxyCredentials;
using tarvo_node::TransportKind;

using nlohmann::json;

namespace {

koru_common::Result<json, std::string> stream_settings(const Node& node) {
  json stream = json::object();
  const TransportKind kind = node.transport ? node.transport->kind : TransportKind::Tcp;
  const NodeTransport t = node.transport.value_or(NodeTransport{});
  switch (kind) {
    case TransportKind::Tcp:
      stream["network"] = "tcp";
      break;
    case TransportKind::WebSocket:
      stream["network"] = "ws";
      stream["wsSettings"] = {{"path", t.path.value_or("/")}};
      if (t.host) stream["wsSettings"]["headers"] = {{"Host", *t.host}};
      break;
    case TransportKind::Grpc:
      stream["network"] = "grpc";
      stream["grpcSettings"] = {{"serviceName", t.service_name.value_or("")}};
      break;
    case TransportKind::Http:
      stream["network"] = "http";
      stream["httpSettings"] = {{"path", t.path.value_or("/")}};
      if (t.host) stream["httpSettings"]["host"] = json::array({*t.host});
      break;
    case TransportKind::HttpUpgrade:
      stream["network"] = "httpupgrade";
      stream["httpupgradeSettings"] = {{"path", t.path.value_or("/")}};
      if (t.host) stream["httpupgradeSettings"]["host"] = *t.host;
      break;
    case TransportKind::Xhttp:
      stream["network"] = "xhttp";
      stream["xhttpSettings"] = {{"path", t.path.value_or("/")}};
      if (t.host) stream["xhttpSettings"]["host"] = *t.host;
      break;
    case TransportKind::Quic:
    case TransportKind::Unknown:
      return koru_common::fail(
          fmt::format("unsupported transport for xray outbound: {}", display_name(kind)));
  }
  if (node.tls_on()) {
    const NodeTls& tls = *node.tls;
    if (tls.reality && tls.reality->enabled) {
      stream["security"] = "reality";
      stream["realitySettings"] = {{"serverName", node.server_name()},
                                   {"publicKey", tls.reality->public_key.value_or("")},
                                   {"shortId", tls.reality->short_id.value_or("")},
                                   {"fingerprint", tls.fingerprint.value_or("chrome")}};
    } else {
      stream["security"] = "tls";
      json settings = {{"serverName", node.server_name()}, {"allowInsecure", tls.insecure}};
      if (!tls.alpn.empty()) settings["alpn"] = tls.alpn;
      if (tls.fingerprint) settings["fingerprint"] = *tls.fingerprint;
      stream["tlsSettings"] = std::move(settings);
    }
  }
  return stream;
}

}  // namespace

koru_common::Result<json, std::string> build_outbound(const Node& node) {
  const ProxyCredentials& c = node.credentials;
  json out = {{"tag", node.outbound_tag()}};
  const json server = {{"address", node.server}, {"port", node.port}};
  switch (node.protocol) {
    case ProtocolKind::Vless: {
      json user = {{"id", c.uuid}, {"encryption", "none"}};
      if (c.flow) user["flow"] = *c.flow;
      out["protocol"] = "vless";
      out["settings"] = {
          {"vnext",
           json::array({{{"address", node.server}, {"port", node.port}, {"users", json::array({user})}}})}};
      break;
    }
    case ProtocolKind::Vmess:
      out["protocol"] = "vmess";
      out["settings"] = {{"vnext", json::array({{{"address", node.server},
                                                 {"port", node.port},
                                                 {"users", json::array({{{"id", c.uuid},
                                                                         {"alterId", c.alter_id.value_or(0)},
                                                                         {"security", "auto"}}})}}})}};
      break;
    case ProtocolKind::Trojan: {
      json entry = server;
      entry["password"] = c.password;
      out["protocol"] = "trojan";
      out["settings"] = {{"servers", json::array({entry})}};
      break;
    }
    case ProtocolKind::Shadowsocks: {
      json entry = server;
      entry["method"] = c.method;
      entry["password"] = c.password;
      out["protocol"] = "shadowsocks";
      out["settings"] = {{"servers", json::array({entry})}};
      break;
    }
    case ProtocolKind::Http:
    case ProtocolKind::Socks5: {
      json entry = server;
      if (c.username && !c.username->empty())
        entry["users"] = json::array({{{"user", *c.username}, {"pass", c.password}}});
      out["protocol"] = node.protocol == ProtocolKind::Http ? "http" : "socks";
      out["settings"] = {{"servers", json::array({entry})}};
      break;
    }
    default:
      return koru_common::fail(
          fmt::format("unsupported protocol for xray outbound: {}", display_name(node.protocol)));
  }
  if (node.tls_on() || node.transport) {
    auto stream = stream_settings(node);
    if (!stream) return koru_common::fail(stream.error());
    out["streamSettings"] = std::move(*stream);
  }
  return out;
}

json routing_rules(std::string_view mode, std::string_view outbound_tag) {
  const std::string tag(outbound_tag);
  if (mode == "direct")
    return json::array({{{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "direct"}}});
  if (mode == "global")
    return json::array({{{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", tag}}});
  return json::array({
      {{"type", "field"}, {"ip", json::array({"geoip:private"})}, {"outboundTag", "direct"}},
      {{"type", "field"}, {"domain", json::array({"geosite:cn"})}, {"outboundTag", "direct"}},
      {{"type", "field"}, {"ip", json::array({"geoip:cn"})}, {"outboundTag", "direct"}},
      {{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", tag}},
  });
}

void pin_peer_cert(json& outbound, std::string_view digest) {
  if (!outbound.is_object()) return;
  auto stream = outbound.find("streamSettings");
  if (stream == outbound.end() || !stream->is_object()) return;
  auto tls = stream->find("tlsSettings");
  if (tls == stream->end() || !tls->is_object()) return;
  (*tls)["pinnedPeerCertSha256"] = std::string(digest);
}

json build_document(json outbound, std::string_view mode, std::uint16_t port) {
  const std::string tag = outbound.value("tag", "");
  json inbound = {{"tag", "tarvo-in"},
                  {"listen", "127.0.0.1"},
                  {"port", port},
                  {"protocol", "mixed"},
                  {"settings", json::object()},
                  {"sniffing", {{"enabled", true}, {"destOverride", json::array({"http", "tls", "quic"})}}}};
  return json{{"log", {{"loglevel", "warning"}}},
              {"inbounds", json::array({inbound})},
              {"outbounds", json::array({std::move(outbound), {{"tag", "direct"}, {"protocol", "freedom"}}})},
              {"routing", {{"rules", routing_rules(mode, tag)}}}};
}

}  // namespace tarvo_engine::xray_cfg
