#pragma once
// Test helpers for the section block readers: read the value of one top-level
// key the way the root reader hands it to a block reader, and dump the
// records as JSON (YAML key names; unset fields and an empty `extra` left out)
// so that table cases compare against golden texts.

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "document/blocks/sections.hpp"
#include "document/yaml_tree.hpp"
#include "document/yaml_values.hpp"

namespace koru_config::section_testing {

using nlohmann::json;
using yaml_tree::SourceMap;
using yaml_tree::TreeError;
using yaml_tree::YamlMapAccess;
using yaml_tree::YamlNode;

// ---------------------------------------------------------------------------
// Dumps.

// Record dumps, declared first so that the container dumps below find them.
inline json dump(const RawHealthCheck& h);
inline json dump(const RawProxyGroup& g);
inline json dump(const RawProxyProvider& p);
inline json dump(const RawRuleProvider& r);
inline json dump(const RawSubscription& s);
inline json dump(const RawSniffProtocol& p);
inline json dump(const RawSniffer& s);
inline json dump(const RawResponseRule& r);
inline json dump(const RawFallbackFilter& f);
inline json dump(const RawGeodataUrl& u);
inline json dump(const RawGeodata& g);
inline json dump(const RawGeoxUrl& u);
inline json dump(const RawControllerCors& c);
inline json dump(const RawControllerTls& t);
inline json dump(const RawLogbook& b);
inline json dump(const RawTrafficLedger& t);

inline json dump(const std::string& s) { return s; }
inline json dump(bool b) { return b; }
inline json dump(std::uint16_t v) { return v; }
inline json dump(std::uint32_t v) { return v; }
inline json dump(std::uint64_t v) { return v; }
inline json dump(std::int64_t v) { return v; }
inline json dump(const json& j) { return j; }
inline json dump(const asio::ip::address& a) { return a.to_string(); }
inline json dump(const ResponseRuleAction& a) { return std::string(a.name()); }
inline json dump(const yaml_tree::StringOrList& v) { return v.is_one() ? json(v.one()) : json(v.many()); }
template <class T>
json dump(const std::vector<T>& items) {
  json a = json::array();
  for (const auto& item : items) a.push_back(dump(item));
  return a;
}
template <class T>
json dump(const std::unordered_map<std::string, T>& m) {
  json o = json::object();
  for (const auto& [k, v] : m) o[k] = dump(v);
  return o;
}
inline json dump(const PairList& pairs) {
  json a = json::array();
  for (const auto& [u, p] : pairs) a.push_back(json::array({u, p}));
  return a;
}

template <class T>
void put(json& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = dump(*v);
}
inline void put_extra(json& o, const yaml_tree::Extra& extra) {
  if (!extra.empty()) o["extra"] = json(extra);
}

inline json dump(const RawHealthCheck& h) {
  json o = json::object();
  put(o, "enable", h.enable);
  put(o, "url", h.url);
  put(o, "interval", h.interval);
  put(o, "timeout", h.timeout);
  put(o, "expected-status", h.expected_status);
  put(o, "lazy", h.lazy);
  put_extra(o, h.extra);
  return o;
}

inline json dump(const RawProxyGroup& g) {
  json o = json::object();
  o["name"] = g.name;
  o["type"] = g.type;
  put(o, "proxies", g.proxies);
  put(o, "url", g.url);
  put(o, "interval", g.interval);
  put(o, "tolerance", g.tolerance);
  put(o, "expected-status", g.expected_status);
  put(o, "strategy", g.strategy);
  put(o, "lazy", g.lazy);
  put(o, "use", g.use);
  put(o, "filter", g.filter);
  put(o, "exclude-filter", g.exclude_filter);
  put(o, "exclude-type", g.exclude_type);
  put(o, "include-all", g.include_all);
  put(o, "include-all-proxies", g.include_all_proxies);
  put(o, "include-all-providers", g.include_all_providers);
  put(o, "hidden", g.hidden);
  put(o, "icon", g.icon);
  put_extra(o, g.extra);
  return o;
}

inline json dump(const RawProxyProvider& p) {
  json o = json::object();
  o["type"] = p.type;
  put(o, "url", p.url);
  put(o, "path", p.path);
  put(o, "interval", p.interval);
  put(o, "filter", p.filter);
  put(o, "exclude-filter", p.exclude_filter);
  put(o, "exclude-type", p.exclude_type);
  put(o, "health-check", p.health_check);
  put(o, "header", p.header);
  put(o, "allow-external-plugin", p.allow_external_plugin);
  put(o, "proxy", p.proxy);
  put(o, "dialer-proxy", p.dialer_proxy);
  put(o, "override", p.override_);
  put_extra(o, p.extra);
  return o;
}

inline json dump(const RawRuleProvider& r) {
  json o = json::object();
  o["type"] = r.type;
  o["behavior"] = r.behavior;
  put(o, "format", r.format);
  put(o, "url", r.url);
  put(o, "path", r.path);
  put(o, "interval", r.interval);
  put(o, "proxy", r.proxy);
  put(o, "header", r.header);
  put(o, "payload", r.payload);
  put_extra(o, r.extra);
  return o;
}

inline json dump(const RawSubscription& s) {
  json o = json::object();
  o["name"] = s.name;
  o["url"] = s.url;
  put(o, "interval", s.interval);
  put(o, "last-updated", s.last_updated);
  put(o, "proxy", s.proxy);
  o["applied-proxies"] = s.applied_proxies;
  o["applied-groups"] = s.applied_groups;
  o["applied-rules"] = s.applied_rules;
  put_extra(o, s.extra);
  return o;
}

inline json dump(const RawSniffProtocol& p) {
  json o = json::object();
  put(o, "ports", p.ports);
  put_extra(o, p.extra);
  return o;
}

inline json dump(const RawSniffer& s) {
  json o = json::object();
  put(o, "enable", s.enable);
  put(o, "timeout", s.timeout);
  put(o, "parse-pure-ip", s.parse_pure_ip);
  put(o, "override-destination", s.override_destination);
  put(o, "force-dns-mapping", s.force_dns_mapping);
  put(o, "sniff", s.sniff);
  put(o, "force-domain", s.force_domain);
  put(o, "skip-domain", s.skip_domain);
  put_extra(o, s.extra);
  return o;
}

inline json dump(const RawResponseRule& r) {
  json o = json::object();
  o["match"] = r.match;
  put(o, "types", r.types);
  o["action"] = dump(r.action);
  put(o, "address", r.address);
  put(o, "ttl", r.ttl);
  return o;
}

inline json dump(const RawFallbackFilter& f) {
  json o = json::object();
  put(o, "geoip", f.geoip);
  put(o, "geoip-code", f.geoip_code);
  put(o, "ipcidr", f.ipcidr);
  put(o, "domain", f.domain);
  put_extra(o, f.extra);
  return o;
}

inline json dump(const RawGeodataUrl& u) {
  json o = json::object();
  put(o, "mmdb", u.mmdb);
  put(o, "asn", u.asn);
  put(o, "geosite", u.geosite);
  put_extra(o, u.extra);
  return o;
}

inline json dump(const RawGeodata& g) {
  json o = json::object();
  put(o, "mmdb-path", g.mmdb_path);
  put(o, "asn-path", g.asn_path);
  put(o, "geosite-path", g.geosite_path);
  put(o, "auto-update", g.auto_update);
  put(o, "auto-update-interval", g.auto_update_interval);
  put(o, "url", g.url);
  put(o, "proxy", g.proxy);
  put(o, "geodata-mode", g.geodata_mode);
  put(o, "geodata-loader", g.geodata_loader);
  put(o, "geoip-matcher", g.geoip_matcher);
  put(o, "geosite-matcher", g.geosite_matcher);
  put_extra(o, g.extra);
  return o;
}

inline json dump(const RawGeoxUrl& u) {
  json o = json::object();
  put(o, "mmdb", u.mmdb);
  put(o, "asn", u.asn);
  put(o, "geosite", u.geosite);
  put(o, "geoip", u.geoip);
  put_extra(o, u.extra);
  return o;
}

inline json dump(const RawControllerCors& c) {
  json o = json::object();
  put(o, "allow-origins", c.allow_origins);
  put(o, "allow-private-network", c.allow_private_network);
  put_extra(o, c.extra);
  return o;
}

inline json dump(const RawControllerTls& t) {
  json o = json::object();
  put(o, "certificate", t.certificate);
  put(o, "private-key", t.private_key);
  put(o, "client-auth-type", t.client_auth_type);
  put(o, "client-auth-certificates", t.client_auth_certificates);
  put(o, "ech-key", t.ech_key);
  put(o, "custom-certifactes", t.custom_certifactes);
  put_extra(o, t.extra);
  return o;
}

inline json dump(const RawLogbook& b) {
  json o = json::object();
  put(o, "enable", b.enable);
  put_extra(o, b.extra);
  return o;
}

inline json dump(const RawTrafficLedger& t) {
  json o = json::object();
  put(o, "enable", t.enable);
  put(o, "hosts", t.hosts);
  put(o, "apps", t.apps);
  put_extra(o, t.extra);
  return o;
}

// ---------------------------------------------------------------------------
// Reading one top-level key the way the root reader does.

using NodeResult = koru_common::Result<json, TreeError>;

// Reads the value of the document's first top-level key with
// `read(const YamlNode&, const SourceMap&) -> NodeResult`. Returns the dump
// text, "absent" for a block left out, or the error's display text.
template <class F>
std::string read_first_key(std::string_view yaml, F&& read) {
  auto doc = yaml_tree::parse_tree(yaml);
  if (!doc) return "parse error: " + doc.error().to_string();
  YamlMapAccess top(doc->root, doc->source);
  auto key = top.next_key_string();
  if (!key) return key.error().to_string();
  if (!*key) return "no key";
  auto value = top.next_value_with(read);
  if (!value) return value.error().to_string();
  return value->is_null() ? std::string("absent") : value->dump();
}

// A block: null is absent, a mapping is read through a fresh map access,
// anything else fails with "expected mapping start".
template <class Reader>
auto block(Reader reader) {
  return [reader](const YamlNode& node, const SourceMap& source) -> NodeResult {
    if (node.is_null()) return json(nullptr);
    if (node.kind() != yaml_tree::NodeKind::Map)
      return koru_common::fail(TreeError::custom("expected mapping start"));
    YamlMapAccess map(node, source);
    auto r = reader(map);
    if (!r) return koru_common::fail(std::move(r.error()));
    return dump(*r);
  };
}

// A sequence section: null is an empty list, a sequence hands its elements over.
template <class Reader>
auto sequence(Reader reader) {
  return [reader](const YamlNode& node, const SourceMap& source) -> NodeResult {
    if (node.is_null()) return json::array();
    if (node.kind() != yaml_tree::NodeKind::Seq)
      return koru_common::fail(TreeError::custom("expected sequence start"));
    auto r = reader(node.as_seq(), source);
    if (!r) return koru_common::fail(std::move(r.error()));
    return dump(*r);
  };
}

// One golden case: the YAML text and either the expected dump (JSON text, or
// "absent") or the expected error display text ("..." first: its end only).
struct Case {
  const char* name;
  const char* yaml;
  const char* want;
};

inline void expect_outcome(const Case& c, const std::string& got) {
  const std::string_view want = c.want;
  const bool want_json = !want.empty() && (want.front() == '{' || want.front() == '[');
  if (want_json && !got.empty() && (got.front() == '{' || got.front() == '[')) {
    EXPECT_EQ(json::parse(want), json::parse(got)) << c.name << "\n  want: " << want << "\n  got:  " << got;
  } else if (want.starts_with("...")) {  // only the end of the text is fixed
    EXPECT_TRUE(got.ends_with(want.substr(3))) << c.name << "\n  want: " << want << "\n  got:  " << got;
  } else {
    EXPECT_EQ(want, got) << c.name;
  }
}

template <class F>
void run_cases(std::span<const Case> cases, F&& read) {
  for (const auto& c : cases) expect_outcome(c, read_first_key(c.yaml, read));
}

}  // namespace koru_config::section_testing
