#pragma once
// A node's credentials as the profile store keeps them (the engine's
// `ProxyCredentials`): an object tagged by "type" ("none", "vless", "vmess",
// "trojan", "shadowsocks", "hysteria2", "socks5", "http", "anytls", "snell")
// holding that kind's fields, or the array form [tag, fields...].
//
//   json_record::read_text<std::optional<tarvo_node::ProxyCredentials>>(text);  // null: absent

#include <tarvo_node/node.hpp>
#include <tarvo_profile/json_record.hpp>

namespace tarvo_profile::json_record {

template <>
struct Codec<tarvo_node::ProxyCredentials> {
  static Read<tarvo_node::ProxyCredentials> read(Value v);
  static void write(Writer& w, const tarvo_node::ProxyCredentials& credentials);
};

}  // namespace tarvo_profile::json_record
