#include "support/raw_block_dump.hpp"

#include "document/blocks/section_listeners.hpp"

namespace koru_config::testing {

using nlohmann::json;
using yaml_tree::SourceMap;
using yaml_tree::TreeError;
using yaml_tree::YamlMapAccess;
using yaml_tree::YamlNode;

namespace {

template <class T>
void put(json& out, const char* key, const std::optional<T>& v) {
  if (v) out[key] = *v;
}

json auto_route(const RawAutoRoute& r) {
  return r.is_bool() ? json{{"bool", r.as_bool()}} : json{{"text", r.as_text()}};
}

json choice(const std::variant<std::string, std::vector<std::string>>& v) {
  return v.index() == 0 ? json(std::get<0>(v)) : json(std::get<1>(v));
}

template <class Rec>
void put_shared_tun(json& o, const Rec& r) {
  put(o, "device", r.device);
  put(o, "mtu", r.mtu);
  put(o, "inet4-address", r.inet4_address);
  if (r.auto_route) o["auto-route"] = auto_route(*r.auto_route);
  put(o, "outbound-interface", r.outbound_interface);
  put(o, "dns-hijack", r.dns_hijack);
  put(o, "udp-timeout", r.udp_timeout);
  put(o, "inet6-address", r.inet6_address);
  put(o, "stack", r.stack);
  put(o, "strict-route", r.strict_route);
  put(o, "auto-detect-interface", r.auto_detect_interface);
  put(o, "auto-redirect", r.auto_redirect);
  put(o, "endpoint-independent-nat", r.endpoint_independent_nat);
  put(o, "mtu-v6", r.mtu_v6);
  put(o, "route-address", r.route_address);
  put(o, "route-exclude-address", r.route_exclude_address);
  put(o, "include-uid", r.include_uid);
  put(o, "exclude-uid", r.exclude_uid);
}

json policy(const NameserverPolicyMap& m) {
  json a = json::array();
  for (const auto& [k, v] : m) a.push_back(json::array({k, choice(v.value)}));
  return a;
}

const YamlNode* find_key(const YamlNode& root, const SourceMap& source, std::string_view key) {
  if (root.kind() != yaml_tree::NodeKind::Map) return nullptr;
  for (const auto& [k, v] : root.as_map()) {
    auto text = yaml_tree::scalar_source_text(k, source);
    if (text && *text == key) return &v;
  }
  return nullptr;
}

// A mapping block: `reader` over a map access; null is absent.
template <class F>
koru_common::Result<json, TreeError> mapping_block(const YamlNode& node, const SourceMap& source, F reader) {
  if (node.is_null()) return json("absent");
  if (node.kind() != yaml_tree::NodeKind::Map)
    return koru_common::fail(TreeError::custom("expected mapping start"));
  YamlMapAccess map(node, source);
  auto rec = reader(map);
  if (!rec) return koru_common::fail(std::move(rec.error()));
  return dump(*rec);
}

}  // namespace

BlockOutcome read_top_key(std::string_view yaml, std::string_view key, NodeReader read) {
  auto doc = yaml_tree::parse_tree(yaml);
  if (!doc) return {false, doc.error().to_string()};
  const YamlNode* value = find_key(doc->root, doc->source, key);
  if (!value) return {true, "absent"};
  auto out = read(*value, doc->source);
  if (!out) {
    TreeError err = std::move(out.error());
    err.locate(value->referenced);
    err.prepend(std::string(key));
    return {false, err.to_string()};
  }
  return {true, out->is_string() ? out->get<std::string>() : out->dump()};
}

BlockOutcome read_tun(std::string_view yaml) {
  return read_top_key(yaml, "tun", [](const YamlNode& n, const SourceMap& s) {
    return mapping_block(n, s, [](YamlMapAccess& m) { return de_tun_block(m); });
  });
}

BlockOutcome read_dns(std::string_view yaml) {
  return read_top_key(yaml, "dns", [](const YamlNode& n, const SourceMap& s) {
    return mapping_block(n, s, [](YamlMapAccess& m) { return de_dns_block(m); });
  });
}

BlockOutcome read_hosts(std::string_view yaml) {
  return read_top_key(yaml, "hosts",
                      [](const YamlNode& n, const SourceMap& s) -> koru_common::Result<json, TreeError> {
                        auto hosts = read_hosts_value(n, s);
                        if (!hosts) return koru_common::fail(std::move(hosts.error()));
                        return dump(*hosts);
                      });
}

BlockOutcome read_lan(std::string_view yaml, std::string_view key) {
  return read_top_key(yaml, key,
                      [](const YamlNode& n, const SourceMap& s) -> koru_common::Result<json, TreeError> {
                        auto list = read_lan_ips(n, s);
                        if (!list) return koru_common::fail(std::move(list.error()));
                        return json(*list);
                      });
}

BlockOutcome read_listeners(std::string_view yaml) {
  return read_top_key(yaml, "listeners",
                      [](const YamlNode& n, const SourceMap& s) -> koru_common::Result<json, TreeError> {
                        if (n.is_null()) return json::array();
                        if (n.kind() != yaml_tree::NodeKind::Seq)
                          return koru_common::fail(TreeError::custom("expected sequence start"));
                        auto entries = deserialize_listeners(n.as_seq(), s);
                        if (!entries) return koru_common::fail(std::move(entries.error()));
                        json a = json::array();
                        for (const auto& e : *entries) a.push_back(dump(e));
                        return a;
                      });
}

json dump(const RawTun& t) {
  json o = json::object();
  o["enable"] = t.enable;
  put_shared_tun(o, t);
  o["extra"] = t.extra;
  return o;
}

json dump(const RawWireguardPeer& p) {
  json o = json::object();
  put(o, "public-key", p.public_key);
  put(o, "preshared-key", p.preshared_key);
  put(o, "allowed-ips", p.allowed_ips);
  put(o, "name", p.name);
  put(o, "reserved", p.reserved);
  o["extra"] = p.extra;
  return o;
}

json dump(const RawListener& l) {
  json o = json::object();
  o["name"] = l.name;
  o["type"] = l.type;
  put(o, "port", l.port);
  put(o, "listen", l.listen);
  put(o, "tproxy-sni", l.tproxy_sni);
  put(o, "firewall", l.firewall);
  put(o, "max-connections", l.max_connections);
  put(o, "proxy", l.proxy);
  put(o, "rule", l.rule);
  put(o, "routing-mark", l.routing_mark);
  put(o, "cipher", l.cipher);
  put(o, "password", l.password);
  put(o, "udp", l.udp);
  if (l.simple_obfs) {
    json so = {{"enable", l.simple_obfs->enable}, {"extra", l.simple_obfs->extra}};
    put(so, "mode", l.simple_obfs->mode);
    o["simple-obfs"] = so;
  }
  put(o, "transparent", l.transparent);
  put(o, "private-key", l.private_key);
  if (l.peers) {
    json a = json::array();
    for (const auto& p : *l.peers) a.push_back(dump(p));
    o["peers"] = a;
  }
  put_shared_tun(o, l);
  put(o, "dns-mode", l.dns_mode);
  put(o, "gso", l.gso);
  put(o, "file-descriptor", l.file_descriptor);
  if (l.users) {
    json a = json::array();
    for (const auto& [u, p] : *l.users) a.push_back(json::array({u, p}));
    o["users"] = a;
  }
  put(o, "certificate", l.certificate);
  put(o, "client-auth-type", l.client_auth_type);
  put(o, "client-auth-cert", l.client_auth_cert);
  put(o, "ech-key", l.ech_key);
  put(o, "allow-insecure", l.allow_insecure);
  put(o, "padding-scheme", l.padding_scheme);
  put(o, "enable", l.enable);
  put(o, "shadow-tls", l.shadow_tls);
  put(o, "res-tls", l.res_tls);
  put(o, "jls-config", l.jls_config);
  put(o, "kcp-tun", l.kcp_tun);
  put(o, "mux-option", l.mux_option);
  o["extra"] = l.extra;
  return o;
}

json dump(const RawDns& d) {
  json o = json::object();
  put(o, "enable", d.enable);
  if (d.nftset) {
    json n = {{"extra", d.nftset->extra}};
    put(n, "ipv4", d.nftset->ipv4);
    put(n, "ipv6", d.nftset->ipv6);
    put(n, "timeout", d.nftset->timeout);
    o["nftset"] = n;
  }
  put(o, "listen", d.listen);
  put(o, "enhanced-mode", d.enhanced_mode);
  put(o, "fake-ip-range", d.fake_ip_range);
  put(o, "fake-ip-range6", d.fake_ip_range6);
  put(o, "fake-ip-filter-mode", d.fake_ip_filter_mode);
  put(o, "store-fake-ip", d.store_fake_ip);
  put(o, "default-nameserver", d.default_nameserver);
  put(o, "nameserver", d.nameserver);
  put(o, "fallback", d.fallback);
  put(o, "proxy-server-nameserver", d.proxy_server_nameserver);
  if (d.proxy_server_nameserver_policy)
    o["proxy-server-nameserver-policy"] = policy(*d.proxy_server_nameserver_policy);
  put(o, "direct-nameserver", d.direct_nameserver);
  put(o, "direct-nameserver-follow-policy", d.direct_nameserver_follow_policy);
  put(o, "fake-ip-filter", d.fake_ip_filter);
  put(o, "use-hosts", d.use_hosts);
  put(o, "use-system-hosts", d.use_system_hosts);
  if (d.nameserver_policy) o["nameserver-policy"] = policy(*d.nameserver_policy);
  if (d.response_rules) {
    json a = json::array();
    for (const auto& r : *d.response_rules)
      a.push_back(json{{"match", r.match}, {"action", std::string(r.action.name())}});
    o["response-rules"] = a;
  }
  put(o, "nameserver-policy-exclusive", d.nameserver_policy_exclusive);
  if (d.fallback_filter) {
    json f = {{"extra", d.fallback_filter->extra}};
    put(f, "geoip", d.fallback_filter->geoip);
    put(f, "geoip-code", d.fallback_filter->geoip_code);
    o["fallback-filter"] = f;
  }
  put(o, "prefer-h3", d.prefer_h3);
  o["extra"] = d.extra;
  return o;
}

json dump(const HostsMap& hosts) {
  json a = json::array();
  for (const auto& [k, v] : hosts) a.push_back(json::array({k, choice(v.value)}));
  return a;
}

}  // namespace koru_config::testing
